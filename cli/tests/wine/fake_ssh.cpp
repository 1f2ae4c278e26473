// A stand-in for ssh.exe in the Wine tests. It writes the argument vector it was given, as
// CommandLineToArgvW reads its command line (one UTF-8 argument per line, each as a JSON string),
// to the file named by FAKE_SSH_LOG. Then:
// - with FAKE_SSH_PROXY set, it runs the ProxyCommand of its "-o ProxyCommand=..." argument the
//   way Windows' OpenSSH does: the value, taken as it is, is the command line of the program,
//   which CreateProcessW starts with the path from the command line's first (quoted) part. It
//   writes what the proxy command put on its standard output, then a line with its exit code,
//   to FAKE_SSH_LOG's ".proxy" file;
// - with FAKE_SSH_WAIT naming a file, it writes "waiting" to FAKE_SSH_LOG's ".ready" file and
//   waits (at most 60 s) until that file exists.
// It exits with the status in FAKE_SSH_STATUS (0 when unset).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void writeFile(const std::wstring& path, const std::string& data) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) std::exit(120);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Starts `command` as Windows' OpenSSH starts a proxy command whose value begins with a quote:
// CreateProcessW with no application name and the value as the command line. Its standard
// input is empty; its standard output is read to the end.
std::string runProxyCommand(std::wstring command) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&inRead, &inWrite, &inherit, 0))
    return "CreatePipe failed\n";
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return "CreateProcessW failed: " + std::to_string(GetLastError()) + "\n";
  }
  CloseHandle(pi.hThread);
  CloseHandle(outWrite);
  CloseHandle(inRead);
  CloseHandle(inWrite);
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(outRead, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(outRead);
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return out + "exit " + std::to_string(code) + "\n";
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string record;
  for (int i = 0; i < count; ++i) record += jsonString(utf8(args[i])) + "\n";
  const std::wstring log = env(L"FAKE_SSH_LOG");
  if (!log.empty()) writeFile(log, record);

  if (!env(L"FAKE_SSH_PROXY").empty()) {
    std::wstring command;
    for (int i = 1; i < count; ++i) {
      std::wstring arg = args[i];
      if (arg.rfind(L"ProxyCommand=", 0) == 0) command = arg.substr(13);
    }
    writeFile(log + L".proxy", runProxyCommand(command));
  }

  const std::wstring wait = env(L"FAKE_SSH_WAIT");
  if (!wait.empty()) {
    writeFile(log + L".ready", "waiting\n");
    for (int i = 0; i < 600 && GetFileAttributesW(wait.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(100);
    }
  }
  return _wtoi(env(L"FAKE_SSH_STATUS").c_str());
}
