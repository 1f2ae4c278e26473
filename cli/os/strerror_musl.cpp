// The texts of the system's error numbers, worded as glibc words them, for a build on musl
// (the static Linux builds). Every Linux program built on glibc, and the Debian package of mw,
// says "address already in use" or "connection timed out" where musl says "address in use" or
// "operation timed out": mw says the same on every Linux. The link (cli/os/CMakeLists.txt)
// routes every call of strerror and strerror_r, Boost's and the C++ library's included, here.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

// Pairs one error number with its wording. The table of these is constexpr, so it is ready before
// any constructor runs, and an error text asked for during static initialisation is already found.
struct Text {
  // Taken from the errno macros, not from literal numbers, so each row follows the platform's own
  // headers. Names that share a value need one row between them: on Linux EWOULDBLOCK equals
  // EAGAIN and EOPNOTSUPP equals ENOTSUP.
  int number;
  // Points at a string literal, which lives as long as the program. No row holds null here, which
  // leaves null free to mean "no row" in the lookup's result.
  const char* text;
};

// glibc 2.36's texts, for the numbers Linux defines alike on x86_64 and aarch64.
constexpr Text kTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {ENOTBLK, "Block device required"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENOMSG, "No message of desired type"},
    {EIDRM, "Identifier removed"},
    {ECHRNG, "Channel number out of range"},
    {EL2NSYNC, "Level 2 not synchronized"},
    {EL3HLT, "Level 3 halted"},
    {EL3RST, "Level 3 reset"},
    {ELNRNG, "Link number out of range"},
    {EUNATCH, "Protocol driver not attached"},
    {ENOCSI, "No CSI structure available"},
    {EL2HLT, "Level 2 halted"},
    {EBADE, "Invalid exchange"},
    {EBADR, "Invalid request descriptor"},
    {EXFULL, "Exchange full"},
    {ENOANO, "No anode"},
    {EBADRQC, "Invalid request code"},
    {EBADSLT, "Invalid slot"},
    {EBFONT, "Bad font file format"},
    {ENOSTR, "Device not a stream"},
    {ENODATA, "No data available"},
    {ETIME, "Timer expired"},
    {ENOSR, "Out of streams resources"},
    {ENONET, "Machine is not on the network"},
    {ENOPKG, "Package not installed"},
    {EREMOTE, "Object is remote"},
    {ENOLINK, "Link has been severed"},
    {EADV, "Advertise error"},
    {ESRMNT, "Srmount error"},
    {ECOMM, "Communication error on send"},
    {EPROTO, "Protocol error"},
    {EMULTIHOP, "Multihop attempted"},
    {EDOTDOT, "RFS specific error"},
    {EBADMSG, "Bad message"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ENOTUNIQ, "Name not unique on network"},
    {EBADFD, "File descriptor in bad state"},
    {EREMCHG, "Remote address changed"},
    {ELIBACC, "Can not access a needed shared library"},
    {ELIBBAD, "Accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "Attempting to link in too many shared libraries"},
    {ELIBEXEC, "Cannot exec a shared library directly"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {ERESTART, "Interrupted system call should be restarted"},
    {ESTRPIPE, "Streams pipe error"},
    {EUSERS, "Too many users"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, "Message too long"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ENOPROTOOPT, "Protocol not available"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {ESOCKTNOSUPPORT, "Socket type not supported"},
    {ENOTSUP, "Operation not supported"},
    {EPFNOSUPPORT, "Protocol family not supported"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETDOWN, "Network is down"},
    {ENETUNREACH, "Network is unreachable"},
    {ENETRESET, "Network dropped connection on reset"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNRESET, "Connection reset by peer"},
    {ENOBUFS, "No buffer space available"},
    {EISCONN, "Transport endpoint is already connected"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "Too many references: cannot splice"},
    {ETIMEDOUT, "Connection timed out"},
    {ECONNREFUSED, "Connection refused"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {EALREADY, "Operation already in progress"},
    {EINPROGRESS, "Operation now in progress"},
    {ESTALE, "Stale file handle"},
    {EUCLEAN, "Structure needs cleaning"},
    {ENOTNAM, "Not a XENIX named type file"},
    {ENAVAIL, "No XENIX semaphores available"},
    {EISNAM, "Is a named type file"},
    {EREMOTEIO, "Remote I/O error"},
    {EDQUOT, "Disk quota exceeded"},
    {ENOMEDIUM, "No medium found"},
    {EMEDIUMTYPE, "Wrong medium type"},
    {ECANCELED, "Operation canceled"},
    {ENOKEY, "Required key not available"},
    {EKEYEXPIRED, "Key has expired"},
    {EKEYREVOKED, "Key has been revoked"},
    {EKEYREJECTED, "Key was rejected by service"},
    {EOWNERDEAD, "Owner died"},
    {ENOTRECOVERABLE, "State not recoverable"},
    {ERFKILL, "Operation not possible due to RF-kill"},
    {EHWPOISON, "Memory page has hardware error"},
};

// Gives the table's text for a number, or null when no row has it, as for 0 or a negative number.
// Both wrappers take null as the sign to ask the C library instead.
const char* glibcText(int number) {
  // A linear scan that stops at the first match, so rows need no particular order, and a second
  // row with the same number would never be reached.
  const auto* found = std::find_if(std::begin(kTexts), std::end(kTexts),
                                   [number](const Text& t) { return t.number == number; });
  return found != std::end(kTexts) ? found->text : nullptr;
}

}  // namespace

extern "C" {
// The linker's wrap option binds this name to the C library's own strerror and sends ordinary
// calls to the __wrap_ name. The names must match to the letter, hence the C linkage: C++ mangling
// would break the pairing.
char* __real_strerror(int number);
// This is the POSIX form, which returns 0 or an error number and leaves the text in the buffer.
// The GNU form returns a char pointer instead, so the wrapper has to keep this exact signature for
// its callers.
int __real_strerror_r(int number, char* buffer, std::size_t size);

char* __wrap_strerror(int number) {
  const char* text = glibcText(number);
  // The cast is there only because the standard signature returns a non-const pointer: callers
  // must not write through it, since the text is a literal. For a number in the table, a later
  // call leaves the earlier result unchanged.
  return text != nullptr ? const_cast<char*>(text) : __real_strerror(number);
}

// Copies as much of the text as fits and always ends it with a NUL when there is room for one. For
// EPIPE, "Broken pipe" has 11 characters: a size of 12 takes it whole and returns 0, while a size
// of 8 gets "Broken " with its NUL and returns ERANGE.
int __wrap_strerror_r(int number, char* buffer, std::size_t size) {
  const char* text = glibcText(number);
  // The arguments go on unchanged, so for a number outside the table the C library alone decides
  // the text, the truncation and the return value.
  if (text == nullptr) return __real_strerror_r(number, buffer, size);
  const std::size_t length = std::strlen(text);
  // Has to come before the subtraction below: size is unsigned, so 0 - 1 would wrap to the largest
  // value and the whole text would be copied into a buffer with no room. The buffer is not touched
  // on this path.
  if (size == 0) return ERANGE;
  // One byte is kept back for the NUL, so a size of 1 copies nothing and yields an empty string.
  const std::size_t copied = std::min(length, size - 1);
  std::memcpy(buffer, text, copied);
  buffer[copied] = '\0';
  return copied < length ? ERANGE : 0;
}
}
