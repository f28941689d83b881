/*
 * Starts a child process with NUL as standard input and with standard output and error each on its
 * own new named pipe; the caller keeps the overlapped reading ends. start builds both pipes, opens
 * NUL as inheritable, and hands exactly those three handles to the child through a handle-list
 * attribute. find_program searches only the PATH folders, and command_line_of quotes each argument
 * so that the child's parser reads it back unchanged. Every handle is held by Owned, so an early
 * return closes whatever was opened up to that point.
 */
#include "platform/windows/child_launch.hpp"

#include <atomic>
#include <memory>

#include "platform/windows/wide.hpp"

namespace kc {

namespace {

// GetLastError is read here, so this must be called before any other system call replaces the
// thread's last error.
Error system_error(std::string what) { return Error(std::move(what), {windows_error_text(GetLastError())}); }

// The first `file` in a folder of PATH. The current folder is not searched:
// a download folder must not be able to supply the program.
std::optional<std::wstring> find_on_path(const std::wstring& file) {
  // Without a buffer, the call returns the size needed including the terminator; 0 means there is
  // no PATH.
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  // With a buffer, the call returns the length without the terminator, so the resize drops it.
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  size_t start = 0;
  // Using `<=` also visits the text after the last ';'. A trailing ';' gives an empty folder,
  // which is skipped.
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
      folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    const std::wstring candidate = folder + file;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    // An entry with that name that is a directory is passed over.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  // An empty argument is still quoted, so that it survives as an argument of its own.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quotation mark, which gets one more.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quotation mark
  line += L'"';
}

// A pipe whose reading end is ours (overlapped, so the runtime can wait on
// it) and whose writing end is for the child (inheritable, plain).
struct Pipe {
  Owned ours;
  Owned theirs;
};

Result<Pipe> make_pipe() {
  // The process id plus this counter makes each name unique. FILE_FLAG_FIRST_PIPE_INSTANCE
  // together with a limit of one instance makes creation fail if the name is already taken.
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\korvo-cast-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial.fetch_add(1));
  Owned ours(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                              64 * 1024, 0, nullptr));
  // Owned turns INVALID_HANDLE_VALUE into null, so a null check catches either failure value.
  if (!ours.get()) return system_error("cannot make a pipe");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Opening the name connects the writing end to the pipe; it is inheritable and not shared.
  Owned theirs(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs.get()) return system_error("cannot make a pipe");
  return Pipe{std::move(ours), std::move(theirs)};
}

}  // namespace

Result<Started> start(const std::wstring& exe, std::wstring command_line) {
  auto out = make_pipe();
  if (!out) return std::move(out).error();
  auto err = make_pipe();
  if (!err) return std::move(err).error();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Owned input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.get()) return system_error("cannot open NUL");

  // Only these three are inherited, whatever else of ours is inheritable.
  HANDLE inherited[] = {input.get(), out->theirs.get(), err->theirs.get()};
  SIZE_T size = 0;
  // This first call only reports the size of storage that the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto storage = std::make_unique<char[]>(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return system_error("cannot start the program");
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr);
  if (!listed) {
    DeleteProcThreadAttributeList(attributes);
    return system_error("cannot start the program");
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = input.get();
  info.StartupInfo.hStdOutput = out->theirs.get();
  info.StartupInfo.hStdError = err->theirs.get();
  info.lpAttributeList = attributes;
  PROCESS_INFORMATION child{};
  // Inheritance must be enabled for the handle list to apply. CreateProcessW may write into the
  // command-line buffer, which is why it is taken by value.
  const bool created = CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &info.StartupInfo, &child);
  // The list is deleted whether or not creation succeeded; the child has its handles once the call
  // returns.
  DeleteProcThreadAttributeList(attributes);
  if (!created) return system_error("cannot start " + utf8_from_wide(exe));
  CloseHandle(child.hThread);
  // NUL and the child's pipe ends are closed as this function returns. Our reads then see end of
  // file once the child's copies close.
  return Started{Owned(child.hProcess), Owned(out->ours.release()), Owned(err->ours.release())};
}

std::optional<std::wstring> find_program(std::string_view name) { return find_on_path(wide_from_utf8(name) + L".exe"); }

// The program path goes first and is quoted by the same rule as the arguments.
std::wstring command_line_of(const std::wstring& exe, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, exe);
  for (const auto& arg : args) {
    line += L' ';
    append_quoted(line, wide_from_utf8(arg));
  }
  return line;
}

}  // namespace kc
