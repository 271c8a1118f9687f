// A failed assertion reported the way the C library reports one, with the
// expression, file, line and function given explicitly, whatever NDEBUG says:
// these checks guard states the daemon cannot continue from.
#ifndef VASKEL_CORE_ASSERTION_H_
#define VASKEL_CORE_ASSERTION_H_

extern "C" void __assert_fail(const char* expression, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((noreturn));

#endif  // VASKEL_CORE_ASSERTION_H_
