// Files the tools write by name: never over one of their own inputs, and whole or not at all.
//
// A ReplacingFile writes into a temporary file beside its target and renames it into place
// once everything is written, flushed and closed, so that a run that fails half way or is
// stopped leaves an earlier file at that path as it was and never an empty one. A target that
// exists and is no regular file (a device such as /dev/full, a FIFO) is written in place: it
// cannot be replaced, and its reader wants the bytes as they come.
//
// The temporaries not yet renamed are known process-wide, so that the handler of a stop
// signal can remove them before the process ends (removeUnfinishedFiles). Any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::tools {

// Whether `a` and `b` name one and the same existing file, through any spelling, symbolic or
// hard link: the same device and inode (Windows: the same volume and file index). False when
// either does not exist or cannot be looked at.
bool sameFile(const std::string& a, const std::string& b);
// Whether standard input is the file `path` (for "-" as an input).
bool standardInputIsFile(const std::string& path);

class ReplacingFile {
 public:
  // Starts the file `path`: makes its temporary beside it (or opens a target that is no
  // regular file). Null when that fails, with the errno value in `error`.
  static std::unique_ptr<ReplacingFile> create(const std::string& path, int& error);
  // Removes the temporary unless the file was committed.
  ~ReplacingFile();

  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Writes `content`, flushes and closes the temporary and renames it over the target: 0 when
  // the target now holds `content`, else the errno value of the step that failed (the
  // temporary is then removed and the target left as it was). Once only.
  int commit(std::string_view content);

  // The temporary's path; the target's own for a target written in place.
  const std::string& writingPath() const { return writing_; }

 private:
  ReplacingFile(std::string target, std::string writing, std::FILE* file, bool inPlace);
  void discard();

  const std::string target_;
  const std::string writing_;
  std::FILE* file_;
  const bool inPlace_;
  bool done_ = false;
};

// Removes the temporary of every ReplacingFile not yet committed, whose commit() then fails
// with EINTR: for a stop signal's last words.
void removeUnfinishedFiles();

}  // namespace kiv::tools
