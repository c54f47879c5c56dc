// Bootrom: classifier of the print engine's boot-ROM console lines.
//
// The boot ROM writes download-mode banners, the download shell, boot-ROM writing, file uploads
// and their progress, error codes, reboot requests and deep-sleep notices to its console.
// Bootrom::parse splits a block of that text at line feeds and tries every line against all
// patterns of `messagePatterns`, in ascending order of type; each pattern that matches a whole
// line gives one Message with the pattern's capture groups and two status flags.
//
//   for (const Bootrom::Message& message : Bootrom::parse(consoleText)) {
//     if (message.type == MessageType_FileProgress && message.failed) { ... }
//   }
//
// Thread rules: parse may be called on any thread, by several at once; it keeps no state and
// only reads the tables, which are built at load (the compiled patterns on first use, a few
// copies for the threads to share out) and never changed afterwards.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::dvcprx::tuif {

// The kinds of boot-ROM line. 32-bit values; 4 is not used.
enum MessageType : std::int32_t {
  MessageType_BootromError = 0,
  MessageType_DownloadModeOrange = 1,
  MessageType_DownloadMode = 2,
  MessageType_DownloadShell = 3,
  MessageType_WritingBootrom = 5,
  MessageType_UploadingFile = 6,
  MessageType_UploadingFileFailed = 7,
  MessageType_FileProgress = 8,
  MessageType_Rebooting = 9,
  MessageType_RequestRebootViaResetKey = 10,
  MessageType_RequestRebootViaPowerSwitch = 11,
  MessageType_DeepSleepEnter = 12,
  MessageType_DeepSleepLeave = 13,
  MessageType_Other = 14,
};

// Pattern text (Perl syntax) of every type but MessageType_Other. Map order is the order in
// which the patterns are tried on a line.
extern const std::map<MessageType, std::string> messagePatterns;

// Every type's enumerator name, e.g. MessageType_DownloadModeOrange ->
// "MessageType_DownloadModeOrange".
extern const std::map<MessageType, std::string> messageTypeNames;

class Bootrom {
 public:
  // One classified line.
  struct Message {
    explicit Message(MessageType messageType) : type(messageType) {}

    std::list<std::string> submatches;  // capture groups of the pattern, group 1 first
    MessageType type;
    // From the status text, when the pattern has exactly two groups (the second one):
    // failed when it contains "NG", "NOK" or "error"; completed when it contains
    // "Upgrading complete", or "OK" where it is not failed. Case-sensitive, anywhere.
    bool completed = false;
    bool failed = false;
  };

  Bootrom() = delete;

  // Classifies each line of `message` (separated by line feeds; a carriage return stays part
  // of its line; text after the last line feed is one more line, possibly empty). Returns the
  // records by line, and within a line by ascending type. Writes level-2 "TOVAK" trace records
  // of the message, of each record's type name and of each of its submatches. Any thread.
  static std::list<Message> parse(std::string message);
};

// Classifies one line, the core of Bootrom::parse, which hands it each line of its text:
// tries the line against every pattern of `messagePatterns` in ascending order of type and
// returns a record for each one that matches the whole line, by ascending type. Every byte of
// `line` is part of the line, a carriage return or a line feed too. Writes the level-2 "TOVAK"
// trace records of each record's type name and submatches, as parse does (under parse's
// name). For callers that split lines themselves and do not copy them; any thread.
std::list<Bootrom::Message> classifyLine(std::string_view line);

// A set of message types: bit t for the type of value t.
using MessageTypeSet = std::uint32_t;

// One record of a line as LineClassifier::forEachRecord hands it over: the texts point into
// the line and live as long as the call.
struct RecordView {
  MessageType type;
  const std::string_view* submatches;  // capture groups of the pattern, group 1 first
  std::size_t submatchCount;
  bool completed;
  bool failed;
};

// Classifies lines as classifyLine does, for callers that classify many lines on one thread:
// the matcher's results are kept from one line to the next instead of being made for every
// match, and the two forms below make no list and copy no text. They write no detail records
// (classifyLine does). One object per thread; the tables are shared.
//
//   LineClassifier classifier;
//   const MessageTypeSet types = classifier.types(line);   // --count, --summary
//   classifier.forEachRecord(line, [](const RecordView& record, void* out) { ... }, &out);
class LineClassifier {
 public:
  LineClassifier();
  ~LineClassifier();
  LineClassifier(const LineClassifier&) = delete;
  LineClassifier& operator=(const LineClassifier&) = delete;

  // The types of the records that classifyLine(line) gives. Throws what classifyLine throws.
  MessageTypeSet types(std::string_view line);

  // False when classifyLine gives no record for any line that begins with `first` (a line of
  // at least one byte): callers may skip such lines unread. Any thread.
  static bool mayBegin(char first);

  // Calls `record(view, context)` for each record that classifyLine(line) gives, in its
  // order. What classifyLine throws leaves after the records handed over before it.
  void forEachRecord(std::string_view line, void (*record)(const RecordView&, void*),
                     void* context);

 private:
  struct Matcher;
  std::unique_ptr<Matcher> matcher_;
};

}  // namespace kiv::dvcprx::tuif
