// The task queue of the active-object stand-in: any number of threads push, one worker takes the
// tasks out. Internal to the stand-in.
//
// Every push takes a ticket, the next number of one atomic counter, and the worker takes the
// tickets in number order, so tasks come out exactly in ticket order: a push that returned
// before another began comes out before it, whichever threads made them. A ticket's task goes
// into a slot of a block of kSlotsPerBlock slots; the blocks of the newest tickets are reached
// through a directory with one entry per block number (modulo its size). Apart from the ticket
// counter, pushes write to cache lines of their own, and the worker reads the slots in
// sequence. Blocks are recycled, so a push allocates nothing in steady state (a std::function
// holding a small callable moves without allocating). Only when the queue is deeper than the
// directory reaches does a push put its task into an overflow map under a mutex.
//
// Thread rules:
//   push, tickets                          any thread
//   head, front, pop, reclaim              the worker (one thread at a time)
//   discardAll, blockCountsForTesting      while no push and no worker runs
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace kiv::iface::ao {

class TicketQueue {
 public:
  using Task = std::function<void()>;
  using Ticket = std::size_t;  // wraps around; compared only by difference

  static constexpr std::size_t kSlotsPerBlock = 64;
  static constexpr std::size_t kDirectorySize = 1024;  // blocks reachable without the overflow
  // Spare blocks kept beyond this many are freed, so that one burst does not hold its memory.
  static constexpr std::size_t kMaxSpareBlocks = 16;

  TicketQueue() = default;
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

  // Gives back the blocks that no push can be reading any more; the worker calls it before it
  // waits for pushes, so that an idle queue holds no more than its spare blocks. Worker.
  void reclaim();

  // Destroys the queued tasks without running them, oldest first. Only while nobody pushes and
  // no worker takes tasks (a push cut short may have left a ticket unfilled: the tasks behind it
  // stay until the destructor).
  void discardAll();

  // How many blocks were allocated and freed so far, and how many are kept spare.
  struct BlockCounts {
    std::size_t made = 0;
    std::size_t freed = 0;
    std::size_t spare = 0;
  };
  BlockCounts blockCountsForTesting() const;

 private:
  struct Block;
  struct Slot;

  std::atomic<Block*>& entryOf(Ticket ticket) {
    return directory_[(ticket / kSlotsPerBlock) % kDirectorySize];
  }
  Block* takeBlock();
  void giveBlock(Block* block);
  bool addOverflow(Ticket ticket, Task& task);
  bool takeOverflow(Ticket ticket, Task& task);
  void place(Ticket ticket, Task& task);
  Slot* readySlot();
  void advance();

  // Keeps data written by different threads on different cache lines.
  static constexpr std::size_t kCacheLine = 64;

  // Tickets handed out so far. The only data every push writes.
  alignas(kCacheLine) std::atomic<Ticket> tail_{0};

  // Entry (ticket / kSlotsPerBlock) % kDirectorySize holds the block of that ticket once a push
  // installed it, until the worker has taken the block's tickets. Pushes install into empty
  // entries only.
  alignas(kCacheLine) std::atomic<Block*> directory_[kDirectorySize] = {};

  // Read by every push, written rarely.
  alignas(kCacheLine) std::atomic<std::size_t> overflowCount_{0};
  std::mutex overflowMutex_;
  std::map<Ticket, Task> overflow_;  // under overflowMutex_

  mutable std::mutex spareMutex_;
  Block* spare_ = nullptr;      // under spareMutex_
  std::size_t spareCount_ = 0;  // under spareMutex_
  std::atomic<std::size_t> blocksMade_{0};
  std::atomic<std::size_t> blocksFreed_{0};

  // The worker's side.
  alignas(kCacheLine) Ticket next_ = 0;  // the ticket taken next
  Block* current_ = nullptr;             // the block of next_, once seen installed
  Slot* frontSlot_ = nullptr;            // where front()'s task is; null: in frontOverflow_
  Task frontOverflow_;                   // front()'s task when it came from the overflow map
  Block* retiredFirst_ = nullptr;        // blocks taken out of the directory, oldest first,
  Block* retiredLast_ = nullptr;         // until no push can still be reading them
};

}  // namespace kiv::iface::ao
