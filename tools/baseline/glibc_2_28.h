/* Forced on every C and C++ file of a wheel build (-include), after linking against glibc 2.31.
 *
 * glibc 2.29 gave exp, exp2, log, log2 and pow new symbol versions when it dropped their old
 * error-handling wrappers; a library linked against 2.29 or later asks for those versions and
 * so refuses to load on glibc 2.28. The references are bound to the versions that 2.28 has
 * instead. Both versions run the same implementation; the old one only adds the setting of
 * errno and returns the same value in every case (overflow gives HUGE_VAL, which is the
 * infinity the new one returns; a result that underflows to zero is zero of the same sign).
 */
#ifndef ZELKO_GLIBC_2_28_H
#define ZELKO_GLIBC_2_28_H
#if defined(__x86_64__)
#define ZELKO_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define ZELKO_GLIBC_BASE "GLIBC_2.17"
#endif
#ifdef ZELKO_GLIBC_BASE
__asm__(".symver exp,exp@" ZELKO_GLIBC_BASE);
__asm__(".symver exp2,exp2@" ZELKO_GLIBC_BASE);
__asm__(".symver log,log@" ZELKO_GLIBC_BASE);
__asm__(".symver log2,log2@" ZELKO_GLIBC_BASE);
__asm__(".symver pow,pow@" ZELKO_GLIBC_BASE);
#endif
/* The C++ library's headers as configured for glibc 2.36 wait on a condition variable or lock a
 * mutex against a named clock (pthread_cond_clockwait and its kin, glibc 2.30). Without them the
 * same waits convert the steady clock's deadline to the system clock and use the timed calls of
 * every glibc: a wait may then end early or late when the system clock is set, never with
 * another result. */
#ifdef __cplusplus
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
#endif
#endif
