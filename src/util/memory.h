#pragma once
// The C library's heap over a long session: how many arenas its threads may spread over, and
// handing back what a finished dictation freed.
namespace quelvo::util {

// The program's malloc arenas: the main thread's and one that all other threads share.
inline constexpr int kProgramMallocArenas = 2;

// Keeps glibc's malloc to `arenas` arenas for all threads (unless MALLOC_ARENA_MAX is set), so
// that a short-lived thread per recording and per dictation does not leave a heap of its own
// behind. Call it once, before the program starts threads.
void limit_malloc_arenas(int arenas);

// Gives the free memory of every malloc arena back to the system. It walks the arenas, so it
// runs where a pause of a few milliseconds holds nobody up (a pipeline thread's end).
void release_free_memory();

}  // namespace quelvo::util
