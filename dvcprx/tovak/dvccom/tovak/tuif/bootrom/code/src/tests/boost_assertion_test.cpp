#include "boost_assertion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <boost/assert.hpp>
#include <boost/regex.hpp>

#include "fake_dml_dus.h"
#include "fatal_report.h"
#include "loaded_library.h"
#include "tarv_testing.h"

// Files of the stand-in diagnostics libraries built beside this test, passed in by the build.
#if !defined(FAKE_DUS_COMPLETE_FILE) || !defined(FAKE_DUS_WITHOUT_LOG_FILE) || \
    !defined(FAKE_DUS_WITHOUT_FATAL_FILE)
#error "the build passes the stand-in diagnostics libraries' files"
#endif

namespace kiv::dvcprx::tuif {
namespace {

using kiv::testing::LoadedLibrary;
using kiv::testing::RecordCapture;

// The call record of a stand-in library, cleared: the same library instance the handler
// loads, as long as `library` keeps it loaded.
FakeDusCalls& fakeCalls(const LoadedLibrary& library) {
  const auto entry = library.function<FakeDusCalls*()>("fake_dus_calls");
  if (entry == nullptr) {
    ADD_FAILURE() << library.path() << " has no fake_dus_calls";
    static FakeDusCalls none;
    return none;
  }
  FakeDusCalls& calls = *entry();
  calls = FakeDusCalls{};
  return calls;
}

TEST(PlatformLibraryFile, MapsBareWindowsNamesOnly) {
  struct Case {
    const char* name;
    const char* expected;
  };
#if defined(_WIN32)
  const Case cases[] = {{"dml.dus.dll", "dml.dus.dll"}, {"other.dll", "other.dll"}};
#else
  const Case cases[] = {
      {"dml.dus.dll", "libdml.dus.so"},
      {"a.dll", "liba.so"},
      {".dll", ".dll"},                                  // no name before the suffix
      {"/opt/lib/dml.dus.dll", "/opt/lib/dml.dus.dll"},  // a path is taken as it is
      {"libfake.so", "libfake.so"},
      {"dml.dus.dll.bak", "dml.dus.dll.bak"},
  };
#endif
  for (const Case& row : cases) {
    EXPECT_EQ(platformLibraryFile(row.name), row.expected) << row.name;
  }
}

TEST(BoostAssertion, LibraryThatDoesNotLoadGivesNoReport) {
  RecordCapture capture;
  reportBoostAssertion("no-such-diagnostics-library.dll", "x > 0", "", "void f()", "f.hpp", 7);
  EXPECT_TRUE(capture.records().empty());
}

TEST(BoostAssertion, LibraryWithoutAnEntryPointGivesNoReport) {
  for (const char* file : {FAKE_DUS_WITHOUT_LOG_FILE, FAKE_DUS_WITHOUT_FATAL_FILE}) {
    SCOPED_TRACE(file);
    const LoadedLibrary library(file);
    FakeDusCalls& calls = fakeCalls(library);
    RecordCapture capture;
    reportBoostAssertion(file, "x > 0", "", "void f()", "f.hpp", 7);
    // Neither entry point is used, not even the one that is there.
    EXPECT_EQ(calls.fatalCalls, 0);
    EXPECT_EQ(calls.logCalls, 0);
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(BoostAssertion, BuildsAndLogsTheRecordThroughTheLoadedLibrary) {
  struct Case {
    const char* message;
    const char* expectedRecord;
  };
  for (const Case& row : {Case{"", "assertion (x > 0) failed: "},
                          Case{"index in range", "assertion (x > 0) failed: index in range"}}) {
    const LoadedLibrary library(FAKE_DUS_COMPLETE_FILE);
    FakeDusCalls& calls = fakeCalls(library);
    RecordCapture capture;
    reportBoostAssertion(FAKE_DUS_COMPLETE_FILE, "x > 0", row.message,
                         "const T& boost::thing<T>::get() const [with T = int]",
                         "/usr/include/boost/thing.hpp", 1234);
    EXPECT_EQ(calls.fatalCalls, 1);
    EXPECT_EQ(calls.severity, 1);
    EXPECT_EQ(calls.code, 11504);
    EXPECT_STREQ(calls.format, "assertion (%s) failed: %s");
    EXPECT_STREQ(calls.builtRecord, row.expectedRecord);
    EXPECT_EQ(calls.logCalls, 1);
    EXPECT_STREQ(calls.file, "/usr/include/boost/thing.hpp");
    EXPECT_EQ(calls.line, 1234);
    EXPECT_STREQ(calls.function, "const T& boost::thing<T>::get() const [with T = int]");
    EXPECT_STREQ(calls.component, "BOOST");
    EXPECT_STREQ(calls.loggedRecord, row.expectedRecord);
    // The entry points looked up are used, not those the code links against.
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(BoostAssertionDeathTest, HandlerWritesAFatalRecordThroughTheDiagnosticsLibrary) {
  EXPECT_DEATH(
      boost::assertion_failed("p != 0", "void g(int)", "g.hpp", 12),
      kiv::testing::IsFatalReport("BOOST", "g.hpp", "void g(int)", "assertion (p != 0) failed: "));
  EXPECT_DEATH(boost::assertion_failed_msg("p != 0", "p is set", "void g(int)", "g.hpp", 13),
               kiv::testing::IsFatalReport("BOOST", "g.hpp", "void g(int)",
                                           "assertion (p != 0) failed: p is set"));
}

TEST(BoostAssertionDeathTest, FailedBoostAssertionReachesTheHandler) {
  // Matching with a regular expression that holds no compiled pattern breaks a precondition
  // that Boost.Regex asserts.
  const boost::regex empty;
  // The function is the asserting function's signature as the compiler spells it.
  kiv::testing::ExpectedRecord report =
      kiv::testing::fatalRecord("BOOST", "basic_regex.hpp",
                                R"(const (::)?boost::regex_traits_wrapper<.*> ?& ?)"
                                R"(boost::basic_regex<.*>::get_traits\(\) const.*)",
                                "assertion (0 != m_pimpl.get()) failed: ");
  report.functionIsPattern = true;
  EXPECT_DEATH(boost::regex_match(std::string("x"), empty), kiv::testing::IsFatalReport(report));
}

}  // namespace
}  // namespace kiv::dvcprx::tuif
