// The I/O runtime of the archive engine: the runtime process, the engine log,
// signal dispatch and counted allocations.
//
// Every function is safe to call from any thread. Statuses follow the engine's
// convention: 0 success, a negative value failure.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// --- runtime process ------------------------------------------------------
// One process object per user of the engine. It owns the signal dispatch
// thread; archives, directories and cloud clients are made for a process.
struct vqn_process;

// Makes a new process object in *out. 0, or -5003 for a null out.
int vqn_process_alloc(vqn_process** out);
// Starts the process under a name (kept for the log). 0; -5003 for null.
int vqn_process_start(vqn_process* process, const char* name);
// Stops the signal thread and frees the process. Null is ignored.
void vqn_process_free(vqn_process* process);
// The name given to vqn_process_start ("" before), for the log.
const char* vqn_process_name(const vqn_process* process);

// --- signals ----------------------------------------------------------------
// Blocks the signals of *set in the calling thread (threads started later
// inherit the mask). 0, or -5003 when the mask cannot be changed.
int vqn_signal_block(const sigset_t* set);
// Installs handlers that log a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) to standard error and end the process with it. 0 or -5004.
int vqn_signal_set_fatal_handlers();
// Handler run on the process's signal thread, once per delivered signal.
typedef void (*vqn_signal_handler)(vqn_process* process);
// Runs handler on the process's own thread whenever a signal of *set arrives.
// The signals must be blocked in every thread (vqn_signal_block before any
// thread starts). flags is reserved: 0. 0, -5003 for bad arguments, -5004
// when the dispatch thread cannot be started.
int vqn_signal_add_handler(vqn_process* process, const sigset_t* set, vqn_signal_handler handler, int flags);
// Writes a short state report of the process's threads to the log.
void vqn_co_bt(vqn_process* process);

// --- log ----------------------------------------------------------------------
enum {
  VQN_LOG_DEBUG = 0,
  VQN_LOG_INFO = 1,
  VQN_LOG_NOTICE = 2,
  VQN_LOG_WARNING = 3,
  VQN_LOG_ERROR = 4,
};
// Sets the log file. A name ending in ".gz" is written gzip-compressed, one
// flushed member part per record so that a crash loses at most the record being
// written. Null or "" sends the log nowhere. 0, or -5004 when the file cannot be
// opened (the log then stays off).
int vqn_set_logfile(const char* path);
// Number of files kept by rotation (the current one included); at least 1.
void vqn_set_logrotate_filenum(int count);
// Size in bytes (of the text written) after which the file is rotated; 0 never.
void vqn_set_logrotate_size(uint64_t bytes);
// The threshold: records of a lower level are dropped. The caller may store
// into it directly; the default is VQN_LOG_INFO.
int* vqn_log_lvl();
// Writes one record (printf format) when level passes the threshold.
void vqn_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- counted allocations --------------------------------------------------------
// One record per allocating site; registered once with vqn_malloc_item_init.
struct vqn_malloc_item {
  const char* file;
  int line;
  uint64_t allocations;  // live blocks
  uint64_t bytes;        // live bytes
  vqn_malloc_item* next;
  int registered;
};
// Turns on the per-site counters that vqn_malloc_dump reports.
void vqn_malloc_debug_enable();
// Registers a site record (idempotent).
void vqn_malloc_item_init(vqn_malloc_item* item, const char* file, int line);
// count * size zero-filled bytes, counted against item (may be null); null on
// overflow or lack of memory. Freed with vqn_free.
void* __vqn_malloc(vqn_malloc_item* item, size_t count, size_t size);
void vqn_free(void* block);
// Logs the live allocations of every registered site at the given level.
void vqn_malloc_dump(int level);
