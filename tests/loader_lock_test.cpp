// Loading and unloading the module library under the loader lock: each case runs
// loader_lock_child in one mode as a process of its own and fails when that process has not
// exited within the deadline (a deadlock in the library's attach or detach), exits with an
// error, or stops short of the stages the mode goes through.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tarv_testing.h"

namespace {

struct ChildResult {
  bool exitedInTime = false;
  DWORD exitCode = 0;
  std::string output;               // standard output and error, as written
  std::vector<std::string> stages;  // the "stage: " lines, without their prefix
};

std::string programFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  folder.erase(folder.find_last_of("\\/") + 1);
  return folder;
}

// Lines of a Windows program's text output: CRLF or LF ends a line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

ChildResult runChild(const std::string& mode, std::chrono::milliseconds deadline) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return {};
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  const std::string program = programFolder() + "loader_lock_child.exe";
  std::string commandLine = "\"" + program + "\" " + mode;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    ADD_FAILURE() << "cannot start " << program << ": system error " << GetLastError();
    CloseHandle(readEnd);
    return {};
  }
  CloseHandle(process.hThread);

  // Read on a thread of its own so that a full pipe can never stall the child.
  ChildResult result;
  std::thread reader([&] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      result.output.append(buffer, got);
    }
  });
  result.exitedInTime =
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(deadline.count())) ==
      WAIT_OBJECT_0;
  if (!result.exitedInTime) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  GetExitCodeProcess(process.hProcess, &result.exitCode);
  CloseHandle(process.hProcess);
  reader.join();  // the pipe closes when the child and its handles are gone
  CloseHandle(readEnd);

  const std::string prefix = "stage: ";
  for (const std::string& line : linesOf(result.output)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      result.stages.push_back(line.substr(prefix.size()));
    }
  }
  return result;
}

struct LoaderCase {
  const char* mode;
  std::vector<std::string> stages;
};

// Names the case in test listings by its mode alone.
void PrintTo(const LoaderCase& loaderCase, std::ostream* out) { *out << loaderCase.mode; }

class LoaderLockTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderLockTest, ChildGoesThroughEveryStageAndExitsInTime) {
  const LoaderCase& loaderCase = GetParam();
  const auto deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(kiv::testing::kHangDeadline);
  const ChildResult child = runChild(loaderCase.mode, deadline);
  ASSERT_TRUE(child.exitedInTime) << "loader_lock_child " << loaderCase.mode
                                  << " still ran after " << deadline.count()
                                  << " ms (deadlock?); output so far:\n" << child.output;
  EXPECT_EQ(child.exitCode, 0u) << child.output;
  EXPECT_EQ(child.stages, loaderCase.stages) << child.output;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoaderLockTest,
    ::testing::Values(
        LoaderCase{"unload-at-once", {"loaded", "unloaded"}},
        LoaderCase{"unload-idle",
                   {"loaded", "nothing ran at load", "worker ran a task", "unloaded",
                    "worker ended"}},
        LoaderCase{"unload-after-init",
                   {"loaded", "init confirmed", "unloaded", "library gone", "worker ended"}},
        LoaderCase{"unload-after-lifecycle",
                   {"loaded", "lifecycle confirmed", "unloaded", "library stayed loaded",
                    "worker still runs", "exiting"}},
        LoaderCase{"reload",
                   {"loaded", "init confirmed", "unloaded", "library gone", "worker ended",
                    "loaded", "lifecycle confirmed", "unloaded", "library stayed loaded",
                    "worker still runs",  // second load
                    "loaded", "lifecycle confirmed", "exiting"}},
        LoaderCase{"unload-then-exit", {"loaded", "init confirmed", "unloaded", "exiting"}},
        LoaderCase{"exit-loaded", {"loaded", "prepared", "exiting"}},
        LoaderCase{"exit-busy", {"loaded", "worker busy", "exiting"}}),
    [](const ::testing::TestParamInfo<LoaderCase>& paramInfo) {
      std::string name = paramInfo.param.mode;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
