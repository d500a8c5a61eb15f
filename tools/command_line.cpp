/*
 * Turns argv into a filled CommandLine or into the exit status that fileop ends with. The Define
 * functions register the subcommands on one CLI11 app and bind each option either straight to a
 * CommandLine field or to a text in Arguments. After the parse, CheckValues converts those texts
 * and applies the rules that CLI11 was not given. A mistake found at either stage ends in
 * ReportUsage, as one line on standard error. CLI11 writes through the pointers that it was handed
 * at definition, so Arguments and the caller's CommandLine must both be in place before the Define
 * calls and outlive the parse.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "commands.h"
#include "failure_reason.h"
#include "file_operate/Version.h"
#include "input.h"
#include "standard_streams.h"

namespace {

// A mistake that the checks after CLI11 find, in the words of fileop's usage line.
class BadUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "8MiB", "8M", "512k", "4096": a byte count with an optional binary suffix.
std::string ParseSize(const std::string& text, size_t* out) {
  // Both parsers here return the problem as text and an empty string for success. They write *out
  // on success alone, so a caller must test the returned text before it uses the number.
  if (text.empty()) {
    return "empty: expected a byte count such as 4096, 512K or 8M";
  }
  // strtoull by itself skips leading blanks and takes a sign, and would turn "-1" into a huge
  // value. Asking for a digit first rules out both.
  if (text[0] < '0' || text[0] > '9') {
    return "expected a byte count such as 4096, 512K or 8M: " + Shown(text);
  }
  // strtoull reports overflow through errno and leaves errno alone on success, so an ERANGE left
  // over from an earlier call would be mistaken for an overflow at the range check below.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Stops where strtoull stopped, at the first character that is not a digit, so the rest is the
  // suffix: "512k" gives pos 3 and the suffix "k".
  size_t pos = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    ++pos;
  }
  std::string suffix = text.substr(pos);
  // Raises ASCII letters by hand, whatever the locale, so that "MiB", "mib" and "MIB" all compare
  // equal to "MIB".
  for (char& c : suffix) {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // The multiplier is kept as a power of two: "8M" gives the value 8 and the shift 20, which makes
  // 8388608.
  unsigned shift = 0;
  if (suffix.empty() || suffix == "B") {
    shift = 0;
  } else if (suffix == "K" || suffix == "KIB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MIB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GIB") {
    shift = 30;
  } else {
    // The whole rest of the text must match a suffix, so "8MB", "8 M" and "1.5G" (whose suffix is
    // ".5G") end here rather than being read in part.
    return "unknown size suffix (use K, M or G): " + Shown(text);
  }
  // The test comes before the shift, because a shift drops high bits without notice. Where size_t
  // has 64 bits, SIZE_MAX >> 30 is 17179869183, so "17179869183G" still fits and "17179869184G" is
  // refused. Zero passes: the callers refuse it where it makes no sense.
  if (errno == ERANGE || value > (SIZE_MAX >> shift)) {
    return "size out of range: " + Shown(text);
  }
  *out = static_cast<size_t>(value) << shift;
  return {};
}

// A whole number from `low` to `high`, in decimal digits alone.
std::string ParseCount(const std::string& text, unsigned low, unsigned high, unsigned* out) {
  // An empty text needs its own test, as find_first_not_of finds nothing in it and returns npos,
  // just as for digits alone. Signs, blanks and suffixes are refused here, so "+5" and "1K" are
  // not numbers.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "not a number: " + Quoted(text);
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // The range is tested on the wide value, before the cast to unsigned: with a 32-bit unsigned,
  // 4294967297 would otherwise wrap to 1 and pass. Both bounds are themselves allowed.
  if (errno == ERANGE || value < low || value > high) {
    return "must be from " + std::to_string(low) + " to " + std::to_string(high) + ": " +
           Shown(text);
  }
  *out = static_cast<unsigned>(value);
  return {};
}

// The options as CLI11 holds them: those that it fills as text, for the checks after it, and
// the command line that they make.
struct Arguments {
  // Points to the caller's object and owns nothing. Options that need no check of their value are
  // bound to its fields directly.
  CommandLine* line = nullptr;
  // Index 0 is write's and 1 is append's, in the order of the table in DefineWrites. Both options
  // fill the one maxSizeText, which works because a command line has a single subcommand.
  CLI::Option* maxSize[2] = {nullptr, nullptr};  // write's and append's --max-size.
  std::string maxSizeText;
  // These handles are kept for count(), which tells an option that was given from one left out;
  // the bound text cannot show that when the value is empty. The CLI11 app owns the options, so
  // the pointers are good as long as it lives.
  CLI::Option* sizePath = nullptr;
  CLI::Option* sizeFd = nullptr;
  CLI::Option* root = nullptr;
  std::string rootText;
  // The defaults are text too and go through the same checks as a user's values, so a new default
  // must be one that ParseCount, ParseSize or the test of the type accepts. The help texts in
  // DefineDemo repeat these defaults and must change with them.
  std::string framesText = "24";
  std::string frameSizeText = "8M";
  std::string requestType = "ipp";
};

// The width of the help's first column; every line of the help fits in 73 columns, so that the
// manual page, which sets it 7 columns in, fits in 80.
constexpr size_t kHelpColumn = 21;

// Registers write and append from one table, since they differ in name and description but take
// the same arguments.
void DefineWrites(CLI::App& app, Arguments* args) {
  // The shift by 20 turns the cap from bytes into the M of the help, so the text follows
  // kInputLimitCap when that changes.
  const std::string maxSizeHelp =
      "Refuse input of more than SIZE bytes (K, M, G\n"
      "suffixes) before PATH is touched;\n"
      "default: the smaller of " +
      std::to_string(kInputLimitCap >> 20) +
      "M and a quarter of the\n"
      "memory available when fileop starts";
  const struct {
    const char* name;
    const char* does;
    const char* path;
  } writes[] = {
      {"write",
       "Write FILE (or standard input) to PATH through\n"
       "WriteFile, from a memfd buffer.",
       "File to create or truncate"},
      {"append",
       "Append FILE (or standard input) to PATH through\n"
       "WriteFileAppend.",
       "File to append to (created if missing)"},
  };
  // The loop index also picks the slot in args->maxSize, so the table may not grow beyond that
  // array's two entries.
  for (size_t i = 0; i < std::size(writes); ++i) {
    CLI::App* sub =
        app.add_subcommand(writes[i].name, std::string(writes[i].does) +
                                               "\n"
                                               "Empty input fails (the service refuses size 0)\n"
                                               "and leaves PATH as it was");
    // The empty type name keeps CLI11's own "TEXT" out of the help beside a positional argument.
    sub->add_option("PATH", args->line->path, writes[i].path)->required()->type_name("");
    // FILE is not required: when it is left out, line->file keeps its empty default, which stands
    // for standard input.
    sub->add_option("FILE", args->line->file, "Source of the bytes; '-' or none: standard input")
        ->type_name("");
    args->maxSize[i] = sub->add_option("--max-size", args->maxSizeText, maxSizeHelp);
    args->maxSize[i]->type_name("SIZE");
  }
}

// Registers the subcommands that need no checked values. Those that take PATH share line->path,
// and as one subcommand at most is parsed, they cannot overwrite each other.
void DefineQueries(CLI::App& app, Arguments* args) {
  CLI::App* rm = app.add_subcommand("rm",
                                    "Remove PATH through RemoveFile and print what it\n"
                                    "removed (removed 'f', removed directory 'd'):\n"
                                    "status 0 once it is gone (or was never there), 1\n"
                                    "while it stays: the service counts a path that stat\n"
                                    "cannot reach (a dangling symbolic link) as not\n"
                                    "existing");
  rm->add_option("PATH", args->line->path, "File to remove")->required()->type_name("");

  CLI::App* exists =
      app.add_subcommand("exists", "Print yes (status 0) or no (status 1): FileExists");
  exists->add_option("PATH", args->line->path, "Path to test")->required()->type_name("");

  CLI::App* isdir = app.add_subcommand("isdir",
                                       "Print yes (status 0) or no (status 1):\n"
                                       "DirectoryExists");
  isdir->add_option("PATH", args->line->path, "Path to test")->required()->type_name("");

  CLI::App* size = app.add_subcommand("size",
                                      "Print the size of PATH (FileSize; status 1, and\n"
                                      "nothing printed, if PATH is missing or a\n"
                                      "directory), or with --fd that of an open\n"
                                      "descriptor of FILE (GetFileSize)");
  // PATH is not marked required as it is elsewhere, because --fd FILE can take its place.
  // CheckValues enforces that exactly one of the two is given, through the handles kept here.
  args->sizePath = size->add_option("PATH", args->line->path, "Path to measure")->type_name("");
  args->sizeFd = size->add_option("--fd", args->line->fdFile,
                                  "Open FILE ('-': standard input) and ask GetFileSize");
  // The type name shows in the help and also in the error line: WhatIsWrong ends with it, as in
  // "--fd: missing FILE".
  args->sizeFd->type_name("FILE");

  CLI::App* mkdir = app.add_subcommand("mkdir",
                                       "Make the directories before the last '/' of PATH\n"
                                       "(CreateDirectories, mode 0700): /a/b/c/ makes\n"
                                       "/a/b/c, /a/b/f makes /a/b; a relative chain needs\n"
                                       "its first directory");
  mkdir
      ->add_option("PATH", args->line->path,
                   "Directory chain, ending in '/' for the directory\n"
                   "itself")
      ->required()
      ->type_name("");

  app.add_subcommand("paths",
                     "Print the published camera data directories and\n"
                     "IVE_PATH_MAP");
}

// The demo help's last part: the columns of its table, and what a signal does.
constexpr const char* kDemoFooter =
    "The table has a row per step and a last row for the whole burst:\n"
    "  calls      calls of the service\n"
    "  files      files (or directories) made, written, checked or removed\n"
    "  bytes      bytes written, appended or checked\n"
    "  wall ms    wall-clock time inside the step's calls (burst: the run)\n"
    "  MB/s       bytes over that time\n"
    "  ring path  calls that the ring path served (WriteFileUring,\n"
    "             RemoveFileUring)\n"
    "  stdio      calls that standard I/O served (for removals, remove(3)):\n"
    "             after a ring-path failure, or always for appends\n"
    "  submitted  io_uring submissions that the kernel counted on the\n"
    "             process's rings during the step's calls (SqTail in\n"
    "             /proc/self/fdinfo)\n"
    "The back-ends are told apart by the service's own log lines. A call\n"
    "served by the ring path is not a submission: each step of the ring\n"
    "library runs either as one submission on the caller's ring or as the\n"
    "plain system call, as the build chose: the default build makes every\n"
    "step as the system call (submitted stays 0), a build with\n"
    "FILE_OPERATE_RING_STEPS=ON submits every open, write, close and\n"
    "removal.\n"
    "Before it writes anything, the demo checks that the file systems under\n"
    "the root hold the burst (each file in whole blocks, a block for each\n"
    "directory that it makes, against the space that statvfs gives a user\n"
    "who is not root, as df shows it), and else refuses, with the figures.\n"
    "Stopped by SIGINT, SIGTERM or SIGHUP, the demo removes what it made,\n"
    "as at its end, then ends by that signal (a shell shows status 128 + N\n"
    "for signal N), so that a shell loop around it stops too. A signal that\n"
    "is ignored when the demo starts (SIGHUP under nohup) stays ignored.";

// Registers demo. Options with a range or a fixed set of values are held as text in Arguments
// until CheckValues has passed them; the flags go straight into line->demo, as a bool leaves
// nothing to check.
void DefineDemo(CLI::App& app, Arguments* args) {
  CLI::App* demo = app.add_subcommand("demo",
                                      "Play a camera burst: write frames from memfd\n"
                                      "buffers, append metadata, check, remove, and print\n"
                                      "a table of what each step's calls did and which\n"
                                      "back-end served them");
  demo->footer(kDemoFooter);
  // The default root is not filled in here. CheckValues copies rootText only if the option was
  // given, and otherwise leaves demo.root as it was.
  args->root = demo->add_option("--root", args->rootText,
                                "Directory under which the camera directories are\n"
                                "made (default: a fresh one under $TMPDIR or /tmp);\n"
                                "'/' means the device's. What the demo makes there\n"
                                "is removed at the end, nothing that was there\n"
                                "before; a file that the demo would write, found\n"
                                "there already, stops it before it starts");
  args->root->type_name("DIR");
  demo->add_option("--frames", args->framesText,
                   "Frames in the burst, from 1 to 100000 (default 24)")
      ->type_name("N");
  demo->add_option("--frame-size", args->frameSizeText,
                   "Bytes per frame (K, M, G suffixes), from 1 to 1G\n"
                   "(default 8M)")
      ->type_name("SIZE");
  demo->add_option("--type", args->requestType,
                   "IVE request type whose directories are used: pp or\n"
                   "ipp (default ipp)")
      ->type_name("TYPE");
  demo->add_flag("--unregistered", args->line->demo.unregistered,
                 "Write the frames from buffers that are not\n"
                 "registered (by default the pool of frame buffers\n"
                 "is registered with RegisterBuffer first, as a\n"
                 "camera registers its buffer queue: the row\n"
                 "\"register\")");
  demo->add_flag("--keep", args->line->demo.keep,
                 "Keep what the demo made: the fresh root, or the\n"
                 "directories, metadata and index under --root");
  demo->add_flag("--verbose", args->line->demo.verbose,
                 "Show the service's INFO lines too (one per removal)");
}

// The bound of the input of write and append: the value of --max-size, or the default.
size_t InputLimit(const Arguments& args) {
  size_t limit = 0;
  // The two counts are added because the option belongs to whichever of the two subcommands was
  // given; the other one's count stays 0. The default is computed only when neither was used.
  if (args.maxSize[0]->count() + args.maxSize[1]->count() == 0) {
    return DefaultInputLimit();
  }
  if (const std::string problem = ParseSize(args.maxSizeText, &limit); !problem.empty()) {
    throw BadUsage("--max-size: " + problem);
  }
  // ParseSize takes "0" and "0K" as valid counts, so a limit of zero has to be refused here.
  if (limit == 0) {
    throw BadUsage("--max-size: must be 1 byte or more: " + Shown(args.maxSizeText));
  }
  return limit;
}

// The checks of values that CLI11 takes as text; throws BadUsage.
void CheckValues(const CLI::App& app, Arguments* args) {
  // get_subcommand throws for a name that was not registered, so the names here must match those
  // in the Define functions. Without the test of parsed(), a size or rm command would work out an
  // input limit that it has no use for.
  if (app.get_subcommand("write")->parsed() || app.get_subcommand("append")->parsed()) {
    args->line->inputLimit = InputLimit(*args);
  }
  const CLI::App* demo = app.get_subcommand("demo");
  if (demo->parsed()) {
    // 100000 is also written in the help of --frames; the two must change together.
    if (std::string problem = ParseCount(args->framesText, 1, 100000, &args->line->demo.frames);
        !problem.empty()) {
      throw BadUsage("--frames: " + problem);
    }
    if (std::string problem = ParseSize(args->frameSizeText, &args->line->demo.frameSize);
        !problem.empty()) {
      throw BadUsage("--frame-size: " + problem);
    }
    // ParseSize is bounded by size_t alone, so the narrower range is tested here. The limit is
    // 1073741824 bytes: "1G" and "1024M" pass, "1025M" does not.
    if (args->line->demo.frameSize == 0 || args->line->demo.frameSize > (size_t{1} << 30)) {
      throw BadUsage("--frame-size: must be from 1 byte to 1G: " + Shown(args->frameSizeText));
    }
    if (args->requestType != "pp" && args->requestType != "ipp") {
      throw BadUsage("--type: must be pp or ipp: " + Quoted(args->requestType));
    }
    if (args->root->count() > 0) {
      args->line->demo.root = args->rootText;  // Looked at when the demo starts.
    }
    // The check above has left only "pp" and "ipp", so whatever is not "pp" is "ipp". A third type
    // would need both places changed.
    args->line->demo.requestType = args->requestType == "pp" ? IVE_REQ_PP : IVE_REQ_IPP;
  }
  if (app.get_subcommand("size")->parsed()) {
    // Counts are compared rather than texts, so an empty PATH still counts as given and goes on to
    // the command itself.
    if (args->sizePath->count() + args->sizeFd->count() == 0) {
      throw BadUsage("missing PATH or --fd FILE");
    }
    if (args->sizePath->count() > 0 && args->sizeFd->count() > 0) {
      throw BadUsage("give PATH or --fd FILE, not both");
    }
    // Exactly one of the two was given at this point, so the count of --fd alone settles which.
    args->line->sizeOfDescriptor = args->sizeFd->count() > 0;
  }
}

// The option of `where` that CLI11's message `what` is about: the one whose name it starts
// with, or after "Could not convert: "; nullptr for none.
const CLI::Option* OptionOf(const CLI::App& where, std::string what) {
  constexpr const char* kConvert = "Could not convert: ";
  // The prefix is cut off so that the name stands at the start for the comparison below; `what` is
  // a copy, and the exception's message stays as it was.
  if (what.rfind(kConvert, 0) == 0) {
    what.erase(0, std::strlen(kConvert));
  }
  for (const CLI::Option* option : where.get_options()) {
    const std::string name = option->get_name();
    // The character after the name must end it, so that an option "--max" would not claim a
    // message about "--max-size". A message shorter than the name already fails the comparison, so
    // the index behind it is not read out of range.
    if (!name.empty() && what.compare(0, name.size(), name) == 0 &&
        (what.size() == name.size() || what[name.size()] == ':' || what[name.size()] == ' ')) {
      return option;
    }
  }
  return nullptr;
}

// What is wrong, in fileop's words, after CLI11 stopped at `e` in the subcommand `where` (the
// tool itself when none was given).
std::string WhatIsWrong(const CLI::App& app, const CLI::App& where, const CLI::ParseError& e,
                        int argc, char** argv) {
  // Compares addresses: ReadCommandLine passes the app itself when no subcommand was reached. The
  // words then come from argv[1] rather than from CLI11's message.
  if (&where == &app) {  // No subcommand, nor --help or --version.
    if (argc < 2) {
      return "missing command";
    }
    // The first character alone decides. An empty argument has the terminator there and so reads
    // as an unknown subcommand.
    return std::string(argv[1][0] == '-' ? "unknown option: " : "unknown subcommand: ") +
           Shown(argv[1]);
  }
  // What no option took: an unknown option, or more arguments than there are places for.
  for (const std::string& extra : app.remaining(true)) {
    // Leftover options are reported before anything else, so "fileop rm --bogus" names --bogus
    // rather than the missing PATH. A lone "-" is not an option: it stands for standard input.
    if (extra.size() > 1 && extra[0] == '-') {
      return "unknown option: " + Shown(extra);
    }
    // A leftover plain argument is named only if it is what CLI11 stopped at. With another error
    // it may be a mere consequence, so the search goes on.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError)) {
      return "unexpected argument: " + Shown(extra);
    }
  }
  // Looks for the option itself instead of reading CLI11's message: the first required one with no
  // value, in the order of definition, gives "missing PATH".
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    for (const CLI::Option* option : where.get_options()) {
      if (option->get_required() && option->count() == 0) {
        return "missing " + option->get_name();
      }
    }
  }
  const CLI::Option* option = OptionOf(where, e.what());
  if (option == nullptr) {
    return "cannot make sense of the arguments";
  }
  const std::string name = option->get_name();
  // Flags are told apart by an expected maximum of 0. They must be handled before the last return,
  // which would say that a value is missing when in fact there is one too many.
  if (option->get_expected_max() == 0) {  // A flag, given a value (--keep=abc).
    return name + ": a flag takes no value";
  }
  // CLI11 by default refuses a second value for an option that takes one, so "--frames 1 --frames
  // 2" arrives here with a count of 2.
  if (option->count() > 1) {
    return name + ": given more than once";
  }
  return name + ": missing " + option->get_type_name();  // At the end, or as --frames=.
}

// The one line of bad usage: "fileop SUBCOMMAND: what (see 'fileop SUBCOMMAND --help')". An
// argument that no level knows reads the same at every level: "unknown option: --bogus".
int ReportUsage(const CLI::App& app, const std::string& what) {
  // Adds the subcommands that were parsed, not those defined. With none, the line reads "fileop:
  // missing command (see 'fileop --help')".
  std::string where = "fileop";
  for (const CLI::App* sub : app.get_subcommands()) {
    where += " " + sub->get_name();
  }
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", where.c_str(), what.c_str(), where.c_str());
  return kUsage;
}

}  // namespace

int ReadCommandLine(int argc, char** argv, CommandLine* line) {
  CLI::App app{
      "fileop: the camera file-operation service (libfile_operate) from a shell.\n"
      "Exit status: 0 success, or yes; 1 the operation failed or was refused\n"
      "(one line on standard error says why), or no; 2 bad usage: the command\n"
      "line itself is wrong, and nothing is touched; a demo that a signal\n"
      "stopped ends by that signal. But for the demo's, the service's own\n"
      "lines go to standard error only when a command fails, before fileop's\n"
      "line.",
      "fileop"};
  // Subcommands share the formatter of their parent app, so this width holds for their help as
  // well.
  app.get_formatter()->column_width(kHelpColumn);
  app.set_version_flag("--version", "fileop (libfile_operate) " FILE_OPERATE_VERSION_STRING);
  // Exactly one subcommand is required; the at(0) after the parse relies on that.
  app.require_subcommand(1);
  // An option that a subcommand does not know is not offered to the app above it, so --version
  // counts only before a subcommand: "fileop rm --version" is bad usage.
  app.fallthrough(false);
  Arguments args;
  args.line = line;
  DefineWrites(app, &args);
  DefineQueries(app, &args);
  DefineDemo(app, &args);
  try {
    app.parse(argc, argv);
    // CheckValues runs inside the try block so that its BadUsage ends in the same kind of line as
    // CLI11's own errors.
    line->subcommand = app.get_subcommands().at(0)->get_name();
    CheckValues(app, &args);
  } catch (const CLI::Success& e) {  // --help, --version
    // app.exit writes to the streams it is given. Collecting the text in strings first lets the
    // help go out through PrintText like the tool's other output.
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    PrintText(out.str());
    std::fputs(err.str().c_str(), stderr);
    return status;
  } catch (const CLI::ParseError& e) {
    // CLI11 lists the subcommands it had reached when it stopped, so an error inside demo is
    // judged against demo's options and one before any subcommand against the app.
    const CLI::App* where = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    return ReportUsage(app, WhatIsWrong(app, *where, e, argc, argv));
  } catch (const BadUsage& e) {
    return ReportUsage(app, e.what());
  }
  // No exit status is negative, so the caller can tell "run the subcommand" from every status
  // returned above.
  return -1;
}
