// Linked into every program and library we ship, ahead of the static C++ library.
//
// The C++ library's own versions of the routines below carry, through their
// exception types, its whole string and demangler code: more than 100 KB in
// each of our five binaries, which all travel inside UpdateSwitch.exe. None of
// our code catches these exceptions, so:
//   - a request for more memory than can exist throws std::bad_alloc, which the
//     library boundaries already turn into ERROR_NOT_ENOUGH_MEMORY;
//   - every other library error is a bug of ours and ends the program at once,
//     as an uncaught exception would;
//   - an uncaught exception ends the program without naming its type.
#include <cstdlib>
#include <new>

namespace std {

[[noreturn]] void __throw_bad_alloc() {
    throw std::bad_alloc();
}
[[noreturn]] void __throw_bad_array_new_length() {
    throw std::bad_array_new_length();
}
[[noreturn]] void __throw_length_error(const char*) {
    throw std::bad_alloc();
}
[[noreturn]] void __throw_logic_error(const char*) {
    std::abort();
}
[[noreturn]] void __throw_out_of_range(const char*) {
    std::abort();
}
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) {
    std::abort();
}
[[noreturn]] void __throw_invalid_argument(const char*) {
    std::abort();
}
[[noreturn]] void __throw_bad_function_call() {
    std::abort();
}
[[noreturn]] void __throw_system_error(int) {
    std::abort();
}

}  // namespace std

namespace __gnu_cxx {

[[noreturn]] void __verbose_terminate_handler() {
    std::abort();
}

}  // namespace __gnu_cxx
