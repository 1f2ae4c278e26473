#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <windows.h>
#include <winsock2.h>
// After windows.h; OpenSSL's headers after these, as they undo wincrypt.h's clashing names.
#include <shellapi.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/text.h"
#include "os/os.h"

namespace mw::os {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// The system's own text for an error, in lower case first and without a final full stop.
std::string reasonText(DWORD code) {
  wchar_t* buf = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string reason = buf ? narrow(buf) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!reason.empty() &&
         (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  return lowerFirst(std::move(reason));
}

// "op path: reason".
Error sysError(std::string_view op, std::string_view path, DWORD code) {
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  return Error(msg + ": " + reasonText(code));
}

// How many bytes at the end of `data` begin a UTF-8 sequence that the rest of the data has not
// completed: held back for the next write, so that a character split between two writes still
// shows as one.
std::size_t incompleteTail(std::string_view data) {
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto c = static_cast<unsigned char>(data[data.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// A console's text, and its part of a character that the last write left unfinished.
struct ConsoleText {
  std::mutex mutex;
  std::string tail;
};

Error writeHandle(DWORD which, std::string_view data, const char* what) {
  // One write at a time on each stream, so lines written from several threads stay whole.
  static ConsoleText out, err;
  ConsoleText& console = which == STD_OUTPUT_HANDLE ? out : err;
  std::lock_guard lock(console.mutex);
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-8 bytes wrongly whatever its code page; give it UTF-16.
    std::string text = std::move(console.tail);
    text.append(data);
    console.tail = text.substr(text.size() - incompleteTail(text));
    text.resize(text.size() - console.tail.size());
    std::wstring w = widen(text);
    for (std::wstring_view left = w; !left.empty();) {
      DWORD done = 0;
      if (!WriteConsoleW(h, left.data(), static_cast<DWORD>(left.size()), &done, nullptr)) {
        return sysError("write", what, GetLastError());
      }
      left.remove_prefix(done);
    }
    return {};
  }
  while (!data.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
      return sysError("write", what, GetLastError());
    }
    data.remove_prefix(done);
  }
  return {};
}

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The program's full path from the PATH folders alone: never the current folder, which
// Windows' own search would try first.
std::wstring findOnPath(const std::string& program) {
  std::wstring name = widen(program);
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  std::wstring path = widen(getEnv("PATH"));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // An entry may be quoted, as cmd allows.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::wstring candidate = dir + L"\\" + name;
    DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

// Ctrl-C is handled by doing nothing. A handler, unlike ignoring the event outright, is not
// inherited: a program started from here gets Ctrl-C as usual.
BOOL WINAPI ignoreCtrlC(DWORD event) { return event == CTRL_C_EVENT; }

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide)
    return argc < 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void tuneAllocator() {}

void releaseFreeMemory(const std::function<void()>& freeing) {
  if (freeing) freeing();
  _heapmin();
}

// Sockets are not counted against a per-process descriptor limit here.
void raiseOpenFileLimit() {}

void initStdio() {
  // A missing standard handle gets the null device, for reading only: input that ends at once,
  // output whose writes fail as they would have (data nobody receives is not delivered), and a
  // handle that ssh can inherit.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) SetStdHandle(which, nul);
  }
  // The C runtime's descriptor is -2 for a stream that had no handle at start-up; nothing of
  // ours reads or writes through it.
  for (FILE* f : {stdin, stdout, stderr}) {
    if (_fileno(f) >= 0) _setmode(_fileno(f), _O_BINARY);
  }
}

std::string getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

Result<std::string> userConfigDir() {
  std::string dir = getEnv("AppData");
  if (dir.empty()) return Error("%AppData% is not defined");
  return dir;
}

void trustSystemRoots(ssl_ctx_st* ctx) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return;  // no roots: every server is refused, as with an empty bundle
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const CERT_CONTEXT* cert = nullptr; (cert = CertEnumCertificatesInStore(roots, cert));) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);  // a certificate already there is not an error
      X509_free(x);
    }
  }
  CertCloseStore(roots, 0);
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
  if (!in) return sysError("open", path, GetLastError());
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

Error createDirectories(const std::string& path, unsigned) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(path)), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return {};
}

Error replaceFile(const std::string& path, std::string_view data, unsigned) {
  std::wstring target = widen(path);
  std::wstring tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysError("create", path, GetLastError());
  DWORD err = 0;
  while (!data.empty() && !err) {
    DWORD done = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) {
      err = GetLastError();
    }
    data.remove_prefix(done);
  }
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  if (!err && !MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
  }
  if (err) {
    DeleteFileW(tmp.c_str());
    return sysError("write", path, err);
  }
  return {};
}

Error writeStdout(std::string_view data) { return writeHandle(STD_OUTPUT_HANDLE, data, "stdout"); }
Error writeStderr(std::string_view data) { return writeHandle(STD_ERROR_HANDLE, data, "stderr"); }

Result<std::size_t> readStdin(std::span<char> buf) {
  DWORD got = 0;
  if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf.data(), static_cast<DWORD>(buf.size()), &got,
               nullptr)) {
    return static_cast<std::size_t>(got);
  }
  DWORD err = GetLastError();
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
  return sysError("read", "stdin", err);
}

// Windows has no way to ask a console or pipe handle how much a read takes without blocking
// that also wakes the loop: standard input is read on a thread there.
std::unique_ptr<InputWatch> InputWatch::open() { return nullptr; }

Error prepareListener(std::uintptr_t socket) {
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return Error(reasonText(static_cast<DWORD>(WSAGetLastError())));
  }
  return {};
}

// Windows has no such option.
void limitUnsentBytes(std::uintptr_t, int) {}

// An accept's failure is always the system's error number.
bool outOfDescriptors(const boost::system::error_code& ec) { return ec.value() == WSAEMFILE; }

void keepFromChildren(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool stdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

namespace {

// While echo is off: the console mode to put back.
DWORD echoSavedMode = 0;

// Called on a thread of its own when Ctrl-C, Ctrl-Break or closing the console is about to end
// the process while echo is off: the mode goes back, and FALSE hands the event on to the next
// handler, the system's, which ends the process as it would have.
BOOL WINAPI restoreEchoAndEnd(DWORD) {
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), echoSavedMode);
  return FALSE;
}

}  // namespace

EchoOff::EchoOff() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return;
  echoSavedMode = mode;
  SetConsoleCtrlHandler(restoreEchoAndEnd, TRUE);
  restore_ = SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  if (!restore_) SetConsoleCtrlHandler(restoreEchoAndEnd, FALSE);
}

EchoOff::~EchoOff() {
  if (!restore_) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), echoSavedMode);
  SetConsoleCtrlHandler(restoreEchoAndEnd, FALSE);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return sysError("GetModuleFileName", "", GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string proxyCommandPath(std::string_view path) {
  // Windows' ssh hands the line, unchanged, to CreateProcessW, which reads the quoted program
  // name as it is: no shell, so nothing else to escape; the doubled backslashes of %q are taken
  // as single separators.
  std::string out;
  for (char c : quote(path)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

void ignoreInterrupt() { SetConsoleCtrlHandler(ignoreCtrlC, TRUE); }

Result<ProgramExit> runProgram(const std::string& program, const std::vector<std::string>& args) {
  std::wstring exe = findOnPath(program);
  if (exe.empty()) return ProgramExit{.notFound = true};
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line += L' ';
    appendQuoted(line, widen(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return sysError("exec", program, GetLastError());
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ProgramExit exit;
  if (GetExitCodeProcess(pi.hProcess, &code)) exit.status = static_cast<std::int64_t>(code);
  CloseHandle(pi.hProcess);
  return exit;
}

}  // namespace mw::os
