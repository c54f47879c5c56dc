// The task queue of the active-object stand-in: any number of threads push, one worker takes the
// tasks out. Internal to the stand-in.
//
// Every push takes a ticket, the next number of one atomic counter, and the worker takes the
// tickets in number order, so tasks come out exactly in ticket order: a push that returned
// before another began comes out before it, whichever threads made them. A ticket's task goes
// into a slot of a block of kSlotsPerBlock slots; blocks are reached through a directory with
// one entry per block number (modulo its size). Slots are packed (a std::function and a flag,
// 40 bytes on 64-bit systems): neighbouring pushes may share a cache line, which costs less
// than the memory a line per slot took (65 bytes a queued task, where first touching fresh
// memory costs more than all else a deep queue does). Blocks are recycled, so a push allocates
// nothing in steady state (a std::function holding a small callable moves without allocating).
// The worker keeps the blocks it retires; when it runs dry it keeps as many spare blocks as the
// busy spell that just ended filled (at least kSpareBlocksAlwaysKept) and frees the rest, a few
// at a time, not between tasks. So a burst like the last one allocates nothing (giving its
// memory back to the system and touching fresh pages again cost a deep burst over a third of its
// speed), and the memory of a burst is freed once a quieter spell has followed it.
//
// A queue deeper than the directory reaches (a push finds its entry held by the block of
// another block number) doubles the directory: under a mutex, every entry of the old one is
// swapped for a mark that sends its readers on to the new one, and its block copied there.
// Pushes and the worker that meet a mark wait for the new directory, a few microseconds once
// per doubling; nothing else changes, so a deep queue runs as fast as a shallow one. A
// directory never shrinks, and the old ones are kept until the queue goes, since a push may
// still be reading one: after a burst of N tasks at most about N / 2 bytes stay (8 bytes an
// entry, entries for up to twice the blocks, and the halves before), against the 41 bytes a
// queued task takes in its block.
//
// Thread rules:
//   push, tickets                          any thread
//   head, front, pop, reclaim              the worker (one thread at a time)
//   discardAll, blockCountsForTesting      while no push and no worker runs
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "annotated_mutex.h"

namespace kiv::iface::ao {

class TicketQueue {
 public:
  using Task = std::function<void()>;
  using Ticket = std::size_t;  // wraps around; compared only by difference

  static constexpr std::size_t kSlotsPerBlock = 64;
  // Blocks the first directory reaches; each doubling doubles it.
  static constexpr std::size_t kFirstDirectorySize = 1024;
  // Spare blocks the worker keeps however quiet the queue has been.
  static constexpr std::size_t kSpareBlocksAlwaysKept = 16;
  static constexpr std::size_t kFreesPerReclaim = 16;

  // `firstDirectorySize`, a power of two, is the number of blocks the first directory reaches
  // (tests make it small, to grow the directory often). Throws std::bad_alloc.
  explicit TicketQueue(std::size_t firstDirectorySize = kFirstDirectorySize);
  // Frees every block; tasks still queued are destroyed without running.
  ~TicketQueue();
  TicketQueue(const TicketQueue&) = delete;
  TicketQueue& operator=(const TicketQueue&) = delete;

  // Takes the next ticket and moves `task` into the queue under it; returns once the task is in
  // place. When memory runs out it waits until a block comes free. Any thread.
  void push(Task& task);

  // The tickets taken so far, read in the one total order of sequentially consistent
  // operations that also holds each push's ticket: a worker that announces it parks and then
  // reads this, and a push that takes its ticket and then reads the announcement, cannot both
  // miss each other. Any thread.
  Ticket tickets() const { return tail_.load(std::memory_order_seq_cst); }

  // The ticket the worker takes next; the queue is empty when it equals tickets(). Worker.
  Ticket head() const { return next_; }

  // The task of ticket head() when it is in place, else null: no ticket is left, or a push has
  // its ticket and is still placing the task. Worker.
  Task* front();

  // Destroys the task front() gave and moves on to the next ticket. Worker.
  void pop();

  // Gives back the blocks that no push can be reading any more and frees up to
  // kFreesPerReclaim of the spare blocks beyond those it keeps: as many as the tickets taken out
  // since the queue last ran dry filled, and at least kSpareBlocksAlwaysKept. True when more are
  // left to free. The worker calls it when it runs dry, until it gives false before it waits
  // for pushes, so that an idle queue holds no more spare blocks than its last busy spell used,
  // and a post that arrives meanwhile waits for a few frees at most. Worker.
  bool reclaim();

  // Destroys the queued tasks without running them, oldest first. Only while nobody pushes and
  // no worker takes tasks (a push cut short may have left a ticket unfilled: the tasks behind it
  // stay until the destructor).
  void discardAll();

  // How many blocks were allocated and freed so far, how many are kept spare, how many
  // blocks the directory reaches now, and the bytes of a block and of all directories.
  struct BlockCounts {
    std::size_t made = 0;
    std::size_t freed = 0;
    std::size_t spare = 0;
    std::size_t directorySize = 0;
    std::size_t blockBytes = 0;
    std::size_t directoryBytes = 0;
  };
  BlockCounts blockCountsForTesting() const;

 private:
  struct Block;
  struct Slot;
  struct Directory;

  static Block* movedMark();
  Block* takeBlock();
  void giveBlock(Block* block);
  void reclaimRetired();
  void place(Ticket ticket, Task& task);
  void grow(Directory* seen);
  void awaitGrowth(Directory* seen);
  Block* installedBlock(Ticket ticket);
  void removeBlock(Block* block);
  Slot* readySlot();
  void advance();

  // Keeps data written by different threads on different cache lines.
  static constexpr std::size_t kCacheLine = 64;

  // Tickets handed out so far. The only data every push writes.
  alignas(kCacheLine) std::atomic<Ticket> tail_{0};

  // The directory in use. Read by every push, replaced once per doubling, under growMutex_.
  alignas(kCacheLine) std::atomic<Directory*> directory_{nullptr};
  kiv::sync::Mutex growMutex_;

  mutable kiv::sync::Mutex spareMutex_;
  Block* spare_ GUARDED_BY(spareMutex_) = nullptr;
  std::size_t spareCount_ GUARDED_BY(spareMutex_) = 0;
  std::atomic<std::size_t> blocksMade_{0};
  std::atomic<std::size_t> blocksFreed_{0};

  // The worker's side.
  alignas(kCacheLine) Ticket next_ = 0;              // the ticket taken next
  Block* current_ = nullptr;                         // the block of next_, once seen installed
  Slot* frontSlot_ = nullptr;                        // where front()'s task is
  Ticket dryAt_ = 0;                                 // next_ when reclaim last ran
  std::size_t sparesKept_ = kSpareBlocksAlwaysKept;  // what reclaim keeps in this dry spell
  Block* retiredFirst_ = nullptr;  // blocks taken out of the directory, oldest first,
  Block* retiredLast_ = nullptr;   // until no push can still be reading them
};

}  // namespace kiv::iface::ao
