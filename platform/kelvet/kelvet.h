// The archive engine: archives of backup slices holding items with byte
// streams, stored as one SQLite database file per archive.
//
// Model
// - An archive is a file "<name>.orkx" in a directory. It holds metadata (small
//   texts under integer keys), slices (numbered from 1, never reused) and items.
// - A slice is FULL (shows only what it added or referenced) or differential
//   (laid over older slices down to the last full one). A slice is open while
//   it is written, finished by remote_archive_slice_finish[_ex] and committed by
//   remote_archive_commit. At most one slice is open at a time. An open slice
//   survives its handle and a restart.
// - An item is a version of a key (UTF-8 bytes, "/" separates path segments) in
//   one slice: data (up to 256 streams, id 255 holding the properties), a
//   tombstone, a reference to an older version, or a link to another item.
//   A query for a key at slice s resolves the newest version in the view of s.
// - One writer per archive file across handles and processes; readers open
//   alongside it and see committed slices. The writer's own handle also sees
//   its open and finished slices.
//
// Statuses: 0 success, negative failure (the AR_ERR_* values); list and search
// calls answer a positive value while an entry is current and 0 at the end.
//
// Threads: every function may be called from any thread, also on one handle
// from several threads at once; calls on one archive handle (and on its items
// and streams) are serialised inside the engine.
//
// Handles: items and streams must be closed before their archive is freed;
// after remote_archive_close they answer AR_ERR_STATE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vqn_io/vqn_io.h"

// --- statuses -------------------------------------------------------------
enum : int {
  AR_OK = 0,
  AR_ERR_NOT_FOUND = -5001,  // no such archive, slice, item, stream, password id
  AR_ERR_LOCKED = -5002,     // open for writing refused: another writer holds the archive
  AR_ERR_INVALID = -5003,    // a bad argument (null, bad name, bad key, bad mode)
  AR_ERR_IO = -5004,         // an input/output failure of the file
  AR_ERR_CORRUPT = -5005,    // the file is not an archive of this engine or is damaged
  AR_ERR_NO_SPACE = -5006,   // the disk (or the file size limit) is full
  AR_ERR_READONLY = -5007,   // writing refused: handle opened read-only or file not writable
  AR_ERR_STATE = -5008,      // call not valid now (no open slice, slice not writable, closed handle)
  AR_ERR_NO_MEMORY = -5009,
  AR_ERR_ENCRYPTED = -5014,  // locked archive, or wrong password
  AR_ERR_BUSY = -5015,       // the file stayed locked by another connection too long
  AR_ERR_EXISTS = -5099,     // the link already exists
};

// --- open modes, slice types ---------------------------------------------
enum : int {
  AR_MODE_APPEND = 0,    // read-write; a missing archive (and its directory) is created
  AR_MODE_REWRITE = 1,   // read-write; the archive must exist
  AR_MODE_READONLY = 2,  // read only; the archive must exist
};
enum : uint8_t {
  AR_SLICE_FULL = 1,
  AR_SLICE_DIFF = 2,
};
// Metadata keys the system uses (any 32-bit key may be used).
enum : int {
  AR_META_TYPE = 0,
  AR_META_NAME = 1,
  AR_META_VERSION = 5,
  AR_META_DEVICE_ID = 10,
  AR_META_DEVICE_TYPE = 12,
};
// Encryption algorithms.
enum : uint8_t {
  AR_ENCR_NONE = 0,
  AR_ENCR_AES256_GCM = 3,
};
constexpr uint8_t AR_STREAM_PROPERTIES = 255;
constexpr uint64_t AR_CHUNK_SIZE = 1 << 20;

// --- handles ----------------------------------------------------------------
struct remote_archive;
struct remote_dir;
struct remote_item;
struct remote_stream;
struct remote_tevlr_client;
struct ar_page_cache;

// An item key: UTF-8 bytes, not terminated.
struct ar_key {
  const char* data;
  uint32_t size;
  uint32_t reserved;
};
static_assert(sizeof(ar_key) == 16);

// A slice as the engine reports it (80 bytes).
struct ar_slice_info {
  uint8_t type;   // AR_SLICE_FULL or AR_SLICE_DIFF
  uint8_t state;  // 0 open, 1 finished, 2 committed
  uint8_t reserved0;
  uint8_t committed;  // non-zero when committed
  uint32_t number;    // from 1, never reused
  uint8_t reserved1[24];
  uint64_t created_ms;    // creation time, milliseconds since 1970
  uint64_t committed_ms;  // finish time given at finish (0 before)
  uint64_t user_size;     // bytes of the streams written in the slice
  uint64_t stored_size;   // bytes the slice's chunks take in the file
  uint8_t reserved2[16];
};
static_assert(sizeof(ar_slice_info) == 80);

// State of a slice listing (2976 bytes). The caller zero-fills it, sets start
// and flags, and keeps it at one address until remote_archive_slice_list_release.
struct ar_slice_list {
  void* state;  // engine-owned
  uint8_t reserved[2880];
  ar_slice_info current;  // out: the current slice
  uint32_t start;         // in: first slice number (ascending: >= start; descending: <= start)
  uint8_t flags;          // in: AR_SLICE_LIST_DESCENDING
  uint8_t reserved2[3];
};
static_assert(sizeof(ar_slice_list) == 2976);
constexpr uint8_t AR_SLICE_LIST_DESCENDING = 4;

// State of a children listing (3048 bytes). The caller zero-fills it and sets
// the "in" fields; the key buffers stay the caller's and must live as long as
// the listing.
struct ar_item_list {
  void* state;  // engine-owned
  uint8_t reserved[2896];
  const char* key;    // out: the current entry's full key (valid until next/release)
  uint32_t key_size;  // out
  uint8_t reserved1[8];
  uint32_t deleted_slice;  // out: slice of the tombstone when deleted
  uint8_t deleted;         // out: non-zero for a deleted entry (show-deleted listings)
  uint8_t reserved2[31];
  uint64_t replaced_mark;  // out: with show-changes, the mark of the older version this entry replaces, else 0
  uint8_t reserved3[32];
  const char* start_key;    // in: resume at this key (inclusive); null/0 from the first child
  uint32_t start_key_size;  // in
  uint8_t reserved4[4];
  const char* parent;    // in: "parent/" (with its final "/"), or "" for top-level keys
  uint32_t parent_size;  // in
  uint8_t reserved5[4];
  uint32_t slice;   // in: the slice whose view is listed
  uint32_t slice2;  // in: same value (kept for compatibility; ignored)
  uint8_t flags;    // in: AR_LIST_* bits
  uint8_t reserved6[3];
  uint32_t page_size;  // in: the entries the caller means to read, 0 when unknown
};
static_assert(sizeof(ar_item_list) == 3048);
enum : uint8_t {
  AR_LIST_SHOW_CHANGES = 1,  // fill replaced_mark
  AR_LIST_SHOW_DELETED = 2,  // also list keys whose newest version is a tombstone
  AR_LIST_KIND0 = 8,         // accepted, no effect
  AR_LIST_KIND1 = 16,        // accepted, no effect
};

// State of a version listing of one key (3000 bytes): the versions of the key
// in the view of a slice, newest first.
struct ar_version_list {
  void* state;  // engine-owned
  uint8_t reserved[2900];
  uint32_t version_slice;  // out: the slice of the current version
  uint8_t deleted;         // out: non-zero when the current version is a tombstone
  uint8_t reserved1[63];
  const char* key;    // in
  uint32_t key_size;  // in
  uint8_t reserved2[4];
  uint32_t slice;   // in: the view's slice
  uint8_t options;  // in: bit 0 set (newest first; the only order)
  uint8_t reserved3[3];
};
static_assert(sizeof(ar_version_list) == 3000);

// --- page cache -----------------------------------------------------------------
// Bounds the memory of the engine's page cache, process-wide (bytes; 0 means no
// bound). 0, or AR_ERR_INVALID for a null process.
int remote_ar_set_global_page_cache_limit(vqn_process* process, uint64_t limit);
// The page cache of the process (never null for a non-null process).
ar_page_cache* remote_ar_get_global_page_cache(vqn_process* process);
// Logs the cache's limit and use at the given level.
void ar_page_cache_dump(int level, ar_page_cache* cache);

// --- directories --------------------------------------------------------------
// Opens a local directory (absolute or relative path). A directory that does
// not exist yet opens (it lists nothing; AR_MODE_APPEND creates it). 0,
// AR_ERR_INVALID for a null or empty path, AR_ERR_NOT_FOUND when the path names
// something that is not a directory.
int remote_ar_io_open_local_dir(vqn_process* process, const char* path, remote_dir** out);
// Opens a directory of the cloud storage through a client (see the cloud
// section). 0; AR_ERR_INVALID for bad arguments or a client without host;
// AR_ERR_IO when the storage cannot be reached or the certificate renewal fails.
int remote_ar_io_open_tevlr_dir(vqn_process* process, remote_tevlr_client* client, const char* path, remote_dir** out);
// Releases a directory. Archives opened from it stay usable.
void remote_dir_put(remote_dir* dir);

// The current entry of a directory search. The first member is the entry's
// name, NUL-terminated.
struct remote_dir_search {
  const char* name;
};
// Starts a search over the names of the directory's entries (not "." and "..",
// in no particular order). flags: reserved, 0. Positive while an entry is
// current, 0 when the directory is empty or missing (*out is still set and must
// be closed), negative on failure.
int remote_dir_find_first(remote_dir* dir, int flags, remote_dir_search** out);
// Moves to the next entry: positive, 0 at the end, negative on failure.
int remote_dir_find_next(remote_dir* dir, remote_dir_search* search);
void remote_dir_find_close(remote_dir* dir, remote_dir_search* search);
// Deletes the archive file (and its side files) named file_name in the
// directory. 0; AR_ERR_NOT_FOUND when missing; AR_ERR_LOCKED while a writer has
// it open; AR_ERR_INVALID for a name that is not a plain file name.
int remote_archive_delete(remote_dir* dir, const char* file_name);

// --- archives -------------------------------------------------------------------
// A handle for one archive; null when memory is short. Freed by remote_archive_free.
remote_archive* remote_archive_alloc(vqn_process* process);
// Opens the archive file "file_name" (a plain name, no "/") of the directory.
// 0; AR_ERR_NOT_FOUND (missing, mode other than APPEND); AR_ERR_LOCKED (a writer
// holds it; open read-only instead); AR_ERR_READONLY (the file or directory is
// not writable); AR_ERR_CORRUPT; AR_ERR_INVALID; AR_ERR_STATE (already open).
int remote_archive_open(remote_archive* archive, remote_dir* dir, const char* file_name, int mode);
// Writes what is buffered and closes the file. The open slice stays open in the
// file. 0, or a failure of the final write (the handle is closed anyway).
int remote_archive_close(remote_archive* archive);
// Frees the handle (closing it first when open). Null is ignored.
void remote_archive_free(remote_archive* archive);
// Holds the reads of the calling thread on the handle together: until the
// matching release, the thread's calls may share one snapshot of the file, so
// that a run of calls locks the file and looks at its journal once. A call of
// another thread ends the snapshot first (it sees the file as it is now), and
// the holder's next call takes a new one; a write ends it too (a writer reads
// its own changes). Holds nest. Hold only across calls that follow one
// another: while the snapshot lasts, no other handle can commit. 0;
// AR_ERR_STATE when closed.
int remote_archive_read_hold(remote_archive* archive);
int remote_archive_read_release(remote_archive* archive);
// A number that changes whenever another handle has committed a change to the
// file since this handle last looked. 0; AR_ERR_STATE when closed.
int remote_archive_data_version(remote_archive* archive, uint64_t* version);
// What the handle reads: `data` as remote_archive_data_version gives it, and
// `changes`, a count that grows with every row this handle itself inserts,
// updates or deletes and with every write of its own it takes back (its own
// writes leave `data` as it was). Both are read in one snapshot. 0;
// AR_ERR_STATE when closed.
int remote_archive_content_version(remote_archive* archive, uint64_t* data, uint64_t* changes);

// Metadata. The text returned stays valid until the handle is freed; null when
// the key has no value (or on failure).
const char* archive_get_meta(remote_archive* archive, int key);
// Sets (null value: removes) a metadata text. 0; AR_ERR_READONLY.
int archive_set_meta(remote_archive* archive, int key, const char* value);

// --- slices -----------------------------------------------------------------------
// Creates the open slice. type: AR_SLICE_FULL or AR_SLICE_DIFF (type2 must
// equal it); flags: 0; created_ms: creation time, 0 for now. When a slice of
// the same type is already open it is resumed (0, nothing created); an open
// slice of the other type gives AR_ERR_STATE.
int remote_archive_slice_create_ex(remote_archive* archive, uint8_t type, uint8_t type2, int flags,
                                   uint64_t created_ms);
// Finishes the open slice (its finish time now, or committed_ms when not 0):
// it is no longer written and waits for remote_archive_commit. AR_ERR_STATE
// without an open slice.
int remote_archive_slice_finish(remote_archive* archive);
int remote_archive_slice_finish_ex(remote_archive* archive, uint64_t committed_ms);
// Commits every finished slice in one durable transaction (synced before it
// returns). 0 also when nothing waits. AR_ERR_NO_SPACE when the disk is full:
// the slices stay uncommitted and nothing committed earlier is touched.
int remote_archive_commit(remote_archive* archive);
// The newest slice the handle sees into *out. reserved: 1. committed_only: 0
// for any slice (the open one included), 1 for committed slices only.
// AR_ERR_NOT_FOUND (out untouched) when there is none.
int remote_archive_slice_last(remote_archive* archive, ar_slice_info* out, int reserved, int committed_only);
// Removes any slice, in one durable transaction. Later slices keep exactly
// the content they showed: what the next (differential) slice took from the
// removed one moves into it, and it becomes full when the removed slice was.
// An open slice goes without being committed. Chunks no other slice uses are
// freed and part of the free space is given back to the file system.
// AR_ERR_NOT_FOUND when missing; AR_ERR_READONLY on a read-only handle.
int remote_archive_slice_rm(remote_archive* archive, uint32_t number);
// The type of the open slice, 0 when none is open.
uint8_t remote_archive_current_slice_type(remote_archive* archive);
// Slice listing: list->start and list->flags set by the caller (start is also
// passed here and wins). Positive while list->current holds a slice, 0 at the
// end, negative on failure (the list is then already released).
int remote_archive_slice_list_start(remote_archive* archive, ar_slice_list* list, uint32_t start);
int remote_archive_slice_list_next(ar_slice_list* list);
void remote_archive_slice_list_release(ar_slice_list* list);

// --- items --------------------------------------------------------------------------
// Finds the newest version of key in the view of slice (0xFFFFFFFF: the newest
// slice the handle sees). Tombstones are not found; a link answers its target's
// content. 0 with *out set; AR_ERR_NOT_FOUND; AR_ERR_ENCRYPTED while locked.
int remote_archive_item_query(remote_archive* archive, const ar_key* key, uint32_t slice, remote_item** out);
// Adds key to the open slice and opens it for writing (flags: 0). A key
// already added in the open slice is reopened with its streams; otherwise the
// new version starts without streams. AR_ERR_STATE without an open slice.
int remote_archive_item_add(remote_archive* archive, const ar_key* key, int flags, remote_item** out);
// Deletes key in the open slice (flags: 1): a tombstone hides older versions;
// a key that only the open slice holds is simply removed. 0 also when the key
// does not exist.
int remote_archive_item_del(remote_archive* archive, const ar_key* key, int flags);
// Makes link_key (in the open slice) a link to the item item_key as the open
// slice sees it; reading the link gives the target's content. AR_ERR_NOT_FOUND
// for a missing target; AR_ERR_EXISTS when link_key already has a version in
// the open slice.
int remote_archive_item_link(remote_archive* archive, const ar_key* link_key, const ar_key* item_key);
// Makes key in the open slice refer to its version in the view of slice,
// without copying (flags: 1). AR_ERR_NOT_FOUND when that version is missing.
int remote_archive_item_add_ref(remote_archive* archive, const ar_key* key, uint32_t slice, int flags);

void remote_archive_item_close(remote_item* item);
// Marks an item opened by remote_archive_item_add complete.
int remote_archive_item_complete(remote_item* item);
int remote_archive_item_is_complete(remote_item* item);  // 1, 0, or negative
// The item's key (valid while the item is open).
int remote_archive_item_get_key(remote_item* item, ar_key* out);
// The version mark: equal marks denote the same stored version.
uint64_t remote_archive_item_get_mark(remote_item* item);
// 1 when the item has stream id, 0 when not, negative on failure.
int remote_archive_item_has_stream(remote_item* item, uint8_t id);
// The item's stream ids in ascending order into ids[256]; *count their number.
int remote_archive_item_get_stream_ids(remote_item* item, uint8_t* ids, uint32_t* count);
// Opens stream id for writing (created empty when missing); only for items
// opened by remote_archive_item_add (AR_ERR_READONLY otherwise).
int remote_archive_item_get_write_stream(remote_item* item, uint8_t id, remote_stream** out);
// Opens stream id for reading; AR_ERR_NOT_FOUND when the item has no such stream.
int remote_archive_item_get_read_stream(remote_item* item, uint8_t id, remote_stream** out);

// --- streams ----------------------------------------------------------------------------
// Writes length bytes at offset; the size grows to cover them, never shrinks.
// Holes read as zeros. flags: 0.
int remote_archive_stream_write(remote_stream* stream, uint64_t offset, const void* data, uint64_t length, int flags);
// Sets the size exactly (cutting or extending with zeros).
int remote_archive_stream_set_size(remote_stream* stream, uint64_t size);
int remote_archive_stream_get_size(remote_stream* stream, uint64_t* size);
// The size a read stream had when it was opened (its description, which later
// writes do not change); 0 for a write stream. Costs no query.
uint64_t remote_archive_stream_described_size(const remote_stream* stream);
// Reads up to count bytes at offset into dest; *done the count read (short at
// the end of the stream, 0 beyond it).
int remote_archive_stream_read(remote_stream* stream, uint64_t offset, void* dest, uint32_t count, uint32_t* done);
// Writes what is buffered and closes the stream; 0 or the failure of that write.
int remote_archive_stream_close(remote_stream* stream);

// --- listings -------------------------------------------------------------------------------
// Direct children of list->parent in the view of list->slice, in byte order of
// their keys, from list->start_key on (inclusive). Positive while an entry is
// current, 0 at the end, negative on failure (the list is then released).
int remote_archive_item_list_start(remote_archive* archive, ar_item_list* list);
int remote_archive_item_list_next(ar_item_list* list);
void remote_archive_item_list_release(ar_item_list* list);
// Versions of list->key in the view of list->slice, newest first; positive
// while one is current.
int remote_archive_item_list_versions_start(remote_archive* archive, ar_version_list* list);
int remote_archive_item_list_versions_next(ar_version_list* list);
void remote_archive_item_list_versions_release(ar_version_list* list);

// --- encryption ----------------------------------------------------------------------------
// The archive's algorithm: AR_ENCR_NONE or AR_ENCR_AES256_GCM (0 on failure).
uint8_t archive_encr_get_alg(remote_archive* archive);
// The cipher engine to hand to remote_archive_encr_set_engine (OpenSSL's
// default provider is used; the value is only recorded).
void* get_openssl_engine();
int remote_archive_encr_set_engine(remote_archive* archive, void* engine);
// Switches encryption on (AR_ENCR_AES256_GCM) for an archive that holds no
// item yet. AR_ERR_STATE when it already holds items.
int remote_archive_encr_set_alg(remote_archive* archive, uint8_t alg);
// Stores password under password_id. The first password creates the archive's
// data key; later ones need an unlocked handle (AR_ERR_ENCRYPTED otherwise).
// An existing id gets the new password.
int remote_archive_encr_set_passwd(remote_archive* archive, const char* password_id, const char* password);
// Unlocks the handle: 0 unlocked (also for an archive without encryption),
// AR_ERR_ENCRYPTED for a wrong password, AR_ERR_NOT_FOUND for an unknown id.
// flags: 1.
int remote_archive_encr_use_passwd(remote_archive* archive, const char* password_id, const char* password, int flags);

// --- cloud storage client --------------------------------------------------------------------
// The cloud client is reached through the store interface in cloud.h; the only
// store here is a local one.
remote_tevlr_client* remote_tevlr_client_alloc(vqn_process* process);
void remote_tevlr_client_put(remote_tevlr_client* client);
// "host:port" of the storage front end. 0 or AR_ERR_INVALID.
int remote_tevlr_client_set_host(remote_tevlr_client* client, const char* address);
int remote_tevlr_client_set_ident(remote_tevlr_client* client, const char* product, int a, int b, int c);
// Renewal callback: fills a certificate and key (buffers from __vqn_malloc,
// freed by the engine with vqn_free); answers 0 when filled, else a failure.
typedef int (*remote_tevlr_renewal_fn)(remote_tevlr_client* client, void* context, int reason, uint8_t** certificate,
                                       uint32_t* certificate_size, uint8_t** key, uint32_t* key_size,
                                       uint32_t* key_type);
// Registers the callback and asks it at once for the certificate (reason
// VQN_ERR_NOT_FOUND, 8). 0, or AR_ERR_IO when the callback fails.
int remote_tevlr_client_set_certificate_renewal_fn(remote_tevlr_client* client, remote_tevlr_renewal_fn fn,
                                                   void* context);
enum : int {
  VQN_ERR_NOT_FOUND = 8,
  VQN_ERR_INVALID = 29,
  VQN_ERR_SSL_CERTIFICATE_REVOKED = 400,
  VQN_ERR_SSL_CERTIFICATE_EXPIRED = 401,
  VQN_ERR_SSL_UNKNOWN_CA = 402,
  VQN_ERR_PEER_CERTIFICATE_REJECTED = 403,
};

static_assert(offsetof(ar_slice_info, number) == 4 && offsetof(ar_slice_info, created_ms) == 32 &&
              offsetof(ar_slice_info, stored_size) == 56);
static_assert(offsetof(ar_slice_list, current) == 2888 && offsetof(ar_slice_list, start) == 2968 &&
              offsetof(ar_slice_list, flags) == 2972);
static_assert(offsetof(ar_item_list, key) == 2904 && offsetof(ar_item_list, deleted_slice) == 2924 &&
              offsetof(ar_item_list, deleted) == 2928 && offsetof(ar_item_list, replaced_mark) == 2960 &&
              offsetof(ar_item_list, start_key) == 3000 && offsetof(ar_item_list, parent) == 3016 &&
              offsetof(ar_item_list, slice) == 3032 && offsetof(ar_item_list, flags) == 3040);
static_assert(offsetof(ar_version_list, version_slice) == 2908 && offsetof(ar_version_list, deleted) == 2912 &&
              offsetof(ar_version_list, key) == 2976 && offsetof(ar_version_list, slice) == 2992 &&
              offsetof(ar_version_list, options) == 2996);
