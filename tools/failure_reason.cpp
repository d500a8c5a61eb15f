#include "failure_reason.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_operate/LogSink.h"

namespace {

// One line of the service, as a sink received it.
struct HeldLine {
  int type;
  int level;
  uint32_t domain;
  std::string tag;
  std::string line;
  int error;
};

std::vector<LoggedLine> g_lines;
std::vector<HeldLine> g_held;
bool g_hold = false;
FileOpLogSink g_forward = nullptr;

void Forward(const HeldLine& held) {
  errno = held.error;
  g_forward(held.type, held.level, held.domain, held.tag.c_str(),
            VisibleLine(held.line.c_str()).c_str());
}

void RecordingSink(int type, int level, uint32_t domain, const char* tag, const char* line) {
  const int error = errno;
  LoggedLine logged;
  if (level >= FILE_OP_LOG_WARN && SplitLogLine(line, &logged)) {
    logged.error = error;
    g_lines.push_back(std::move(logged));
  }
  HeldLine held{type, level, domain, tag, line, error};
  if (g_hold) {
    g_held.push_back(std::move(held));
  } else {
    Forward(held);
  }
  errno = error;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The errno in "..., <key> = -N, ..." (the kernel's negative result), or 0.
int NegativeErrno(const std::string& message, const char* key) {
  const size_t at = message.find(std::string(", ") + key + " = -");
  if (at == std::string::npos) {
    return 0;
  }
  // The 6 is the length of ", " plus " = -", so strtol starts at the digits: ", fd = -13" gives
  // 13. A value outside 1 to 4095 is treated as no errno.
  const long value = std::strtol(message.c_str() + at + std::strlen(key) + 6, nullptr, 10);
  return value > 0 && value < 4096 ? static_cast<int>(value) : 0;
}

std::string Text(int error) { return std::strerror(error); }

// What stands in the way of making a new entry `path` in its directory, as far as a look shows;
// empty when nothing does.
std::string NewEntryProblem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return Text(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Text(ENOTDIR);
  }
  // A new entry takes both write and search permission on the directory. AT_EACCESS checks with
  // the effective ids, which are the ones that count when a file is opened.
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Text(errno);
  }
  return {};
}

// What stands in the way of opening `path` for writing (creating it if missing), as far as a
// look that changes nothing shows; empty when nothing does.
std::string OpenProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is no obstacle by itself; its directory then has to accept a new entry.
    return errno == ENOENT ? NewEntryProblem(path) : Text(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Text(EISDIR);
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return "not a regular file or device";
  }
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return Text(errno);
  }
  return {};
}

// What the file at `path` holds now, after a write that failed part-way; empty for what is
// not a regular file (a device).
std::string HeldNow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  return "; the file now holds " + std::to_string(st.st_size) + " bytes";
}

// The errno that the kernel gave the ring path's open or write, if a line carries one, or 0.
int RingPathErrno(const std::vector<LoggedLine>& errors) {
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function != "WriteFileUring") {
      continue;
    }
    // Open lines carry the kernel's result as `fd`, write lines as `ret`. Other lines give 0, and
    // the search goes on to an older one.
    const int error = StartsWith(it->message, "zelkor_open_sync") ? NegativeErrno(it->message, "fd")
                      : StartsWith(it->message, "zelkor_write_sync")
                          ? NegativeErrno(it->message, "ret")
                          : 0;
    if (error != 0) {
      return error;
    }
  }
  return 0;
}

constexpr const char* kSeeTheLog = "the service failed (see its lines above)";

}  // namespace

namespace {

// What a byte of a name means to a shell, at offset `at` of a name of `size` bytes.
enum class Byte {
  kPlain,    // Nothing: letters, digits, "%+,-./:]_@", '#' and '~' past the first byte, '{'
             // and '}' beside others.
  kSpecial,  // Something, but nothing inside '...': a space, "!\"$&()*;<=>?[\\^`|", '#' or '~'
             // first, '{' or '}' alone.
  kQuote,    // The single quote.
  kEscaped,  // A control character or a byte above 0x7e, written as a $'...' escape.
};

Byte Kind(unsigned char c, size_t at, size_t size) {
  if (c < 0x20 || c > 0x7e) {
    return Byte::kEscaped;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
      std::strchr("%+,-./:]_@", c) != nullptr) {
    return Byte::kPlain;
  }
  if (c == '\'') {
    return Byte::kQuote;
  }
  if ((c == '#' || c == '~') && at != 0) {
    return Byte::kPlain;
  }
  if ((c == '{' || c == '}') && size != 1) {
    return Byte::kPlain;
  }
  return Byte::kSpecial;
}

// Whether the byte suits the "..." form of a name with a quote: shells and C read it alike
// there. '#' and '~' past the first byte, and '{' or '}' beside others, need no quoting but do
// not suit it.
bool DoubleQuotable(unsigned char c, size_t at, size_t size) {
  if (c == '\'' || c == ' ' || ((c == '#' || c == '~') && at == 0) ||
      ((c == '{' || c == '}') && size == 1)) {
    return true;
  }
  return Kind(c, at, size) == Byte::kPlain && std::strchr("#~{}", c) == nullptr;
}

// The C escape of a control character or a byte above 0x7e: \n, \t, ..., else \ooo.
std::string Escape(unsigned char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
              static_cast<char>('0' + (c & 7))};
  }
}

// One pass of the '...' form; *open says whether a $'...' part is open, carried from one pass
// to the next as coreutils carries it: a name with a quote that does not suit "..." is
// scanned twice, and a $'...' still open at the end of the first pass is closed with '' at the
// first plain byte of the second (a'b + newline comes out as '''a'\''b'$'\n').
std::string SingleQuoted(const std::string& text, bool* open) {
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'') {
      out += "'\\''";
      *open = false;
    } else if (Kind(c, 0, 2) == Byte::kEscaped) {
      if (!*open) {
        out += "'$'";
        *open = true;
      }
      out += Escape(c);
    } else {
      if (*open) {
        out += "''";
        *open = false;
      }
      out += ch;
    }
  }
  return out + "'";
}

}  // namespace

std::string Quoted(const std::string& text) {
  bool quote = false;
  bool doubleQuotable = true;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    quote = quote || c == '\'';
    doubleQuotable = doubleQuotable && DoubleQuotable(c, at, text.size());
  }
  if (quote && doubleQuotable) {
    return "\"" + text + "\"";
  }
  bool open = false;
  const std::string once = SingleQuoted(text, &open);
  return quote ? SingleQuoted(text, &open) : once;
}

std::string Shown(const std::string& text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (Kind(static_cast<unsigned char>(text[at]), at, text.size()) != Byte::kPlain) {
      return Quoted(text);
    }
  }
  return text.empty() ? Quoted(text) : text;
}

std::string CannotWrite(const char* subcommand, const std::string& path) {
  return std::string(std::strcmp(subcommand, "append") == 0 ? "cannot append to "
                                                            : "cannot write ") +
         Quoted(path);
}

// "a.cpp:12 RemoveFile() remove failed" splits into "RemoveFile" and "remove failed". The first
// space ends the file part, so that part must not contain one. On false, `out` is left as it was.
bool SplitLogLine(const char* line, LoggedLine* out) {
  const char* space = std::strchr(line, ' ');
  if (space == nullptr) {
    return false;
  }
  const char* parens = std::strstr(space + 1, "() ");
  if (parens == nullptr) {
    return false;
  }
  out->function.assign(space + 1, parens);
  out->message.assign(parens + 3);
  return true;
}

FailureLineRecorder::FailureLineRecorder(Mode mode) {
  g_lines.clear();
  g_held.clear();
  g_hold = mode == kHold;
  g_forward = FileOpSetLogSink(&RecordingSink);  // Never null: the default sink at least.
}

FailureLineRecorder::~FailureLineRecorder() {
  FileOpSetLogSink(g_forward);
  g_held.clear();
}

void FailureLineRecorder::PassOnHeld() const {
  for (const HeldLine& held : g_held) {
    Forward(held);
  }
  g_held.clear();
}

std::string VisibleLine(const char* line) {
  std::string visible;
  for (const char* c = line; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte != 0x7f) {
      visible += *c;
    } else if (byte == '\n' || byte == '\t' || byte == '\r') {
      visible += byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : "\\r";
    } else {
      const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                            static_cast<char>('0' + ((byte >> 3) & 7)),
                            static_cast<char>('0' + (byte & 7))};
      visible.append(octal, sizeof(octal));
    }
  }
  return visible;
}

const std::vector<LoggedLine>& FailureLineRecorder::Lines() const { return g_lines; }

std::string WriteFailureReason(const std::string& path, const std::vector<LoggedLine>& errors) {
  // The look at the path wins over the log, and it shows the path as it is now, after the call.
  if (std::string seen = OpenProblem(path); !seen.empty()) {
    return seen;
  }
  const int ringErrno = RingPathErrno(errors);
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function != "WriteFileStdio" && it->function != "WriteFileAppendStdio") {
      continue;
    }
    // "fwrite failed", "fclose failed", "fopen failed": each logged right after its call.
    const std::string said = it->message.substr(0, it->message.find(','));
    const bool partWay = said == "fwrite failed" || said == "fclose failed";
    const bool hasErrno = partWay || said == "fopen failed";
    // The recorded errno is used only for the three messages known to follow a failed call
    // directly. Any other text, or an errno of 0, falls back to the ring path's errno and then to
    // the line's own words up to the first comma.
    const std::string reason = hasErrno && it->error > 0 ? Text(it->error)
                               : ringErrno != 0          ? Text(ringErrno)
                                                         : said;
    return partWay ? reason + HeldNow(path) : reason;
  }
  return ringErrno != 0 ? Text(ringErrno) : kSeeTheLog;
}

std::string LeftInPlaceReason(const std::string& path, const std::vector<LoggedLine>& lines) {
  const auto notExisted = [](const LoggedLine& line) {
    constexpr const char* kEnd = "] not existed.";
    // The size test keeps the subtraction below from wrapping on a message shorter than kEnd.
    return line.function == "RemoveFile" && line.message.size() >= std::strlen(kEnd) &&
           line.message.compare(line.message.size() - std::strlen(kEnd), std::string::npos, kEnd) ==
               0;
  };
  if (std::none_of(lines.begin(), lines.end(), notExisted)) {
    return {};  // The service removed it.
  }
  struct stat st {};
  // Kept before lstat can overwrite errno. stat follows a link and lstat does not, so a link to a
  // missing file fails here and passes below.
  const int statErrno = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return "a symbolic link that stat cannot follow (" + Text(statErrno) +
             "), which the service counts as not existing and leaves";
    }
    return "it is still there";
  }
  // This errno is from lstat, the last call made.
  if (errno == ENOENT || errno == ENOTDIR) {
    return {};  // No such path: gone, or never there.
  }
  return Text(errno) + ", and the service counts a path that stat cannot reach as not existing";
}

std::string RemoveFailureReason(const std::vector<LoggedLine>& errors) {
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function == "RemoveFile" && StartsWith(it->message, "remove failed, errno = ")) {
      // The prefix is 23 characters long, so "remove failed, errno = 13" gives 13, "Permission
      // denied".
      const long error = std::strtol(it->message.c_str() + 23, nullptr, 10);
      if (error > 0) {
        return Text(static_cast<int>(error));
      }
    }
  }
  return kSeeTheLog;
}

std::string MkdirFailureReason(const std::string& path, const std::vector<LoggedLine>& errors,
                               std::string* directory) {
  *directory = path;
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (it->function != "CreateDirectories") {
      continue;
    }
    constexpr const char* kCouldNot = "Could not create directory ";
    if (StartsWith(it->message, kCouldNot)) {
      *directory = it->message.substr(std::strlen(kCouldNot));
      struct stat st {};
      // If the name exists but is no directory, that is the obstacle. If it does not exist, its
      // parent is examined below.
      if (::stat(directory->c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? kSeeTheLog : Text(ENOTDIR);  // There, and no directory.
      }
      std::string seen = NewEntryProblem(*directory);
      return seen.empty() ? kSeeTheLog : seen;
    }
    constexpr const char* kInvalid = "Invalid path: ";
    if (StartsWith(it->message, kInvalid)) {
      // This test and the next concern the path as a whole, so *directory stays `path`. PATH_MAX
      // counts the closing null, so a path of exactly that length is already too long.
      if (path.find('/') == std::string::npos) {
        return "no '/' in it, so no directory to make";
      }
      if (path.size() >= PATH_MAX) {
        return Text(ENAMETOOLONG);
      }
      // A relative chain whose first directory is not one.
      const std::string first = it->message.substr(std::strlen(kInvalid));
      struct stat st {};
      const int found = ::stat(first.c_str(), &st) == 0 ? 0 : errno;
      if (found == 0) {
        if (S_ISDIR(st.st_mode)) {
          return kSeeTheLog;
        }
        *directory = first;
        return Text(ENOTDIR);
      }
      if (found != ENOENT) {
        // *directory is still the whole path here, so the reason has to name `first` itself.
        return Quoted(first) + ": " + Text(found);
      }
      return Quoted(first) + " does not exist (a relative chain starts from an existing directory)";
    }
  }
  return kSeeTheLog;
}
