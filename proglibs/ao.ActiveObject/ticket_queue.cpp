#include "ticket_queue.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "annotated_mutex.h"

namespace kiv::iface::ao {
namespace {

// True when `position` has reached `target`, both counted with wrap-around.
bool reached(TicketQueue::Ticket position, TicketQueue::Ticket target) {
  return position - target <= std::numeric_limits<TicketQueue::Ticket>::max() / 2;
}

}  // namespace

struct TicketQueue::Slot {
  Task task;
  std::atomic<bool> ready{false};  // the task is in place
};

// The slots of the tickets start .. start + kSlotsPerBlock - 1.
struct TicketQueue::Block {
  Ticket start = 0;  // set before the block is installed in the directory
  // The worker's bookkeeping once the block is retired, and the spare-list link.
  Ticket retiredAt = 0;
  Block* nextInList = nullptr;
  alignas(kCacheLine) Slot slots[kSlotsPerBlock];
};

// Entry (block number & mask) holds the block of that number once a push installed it, until
// the worker has taken the block's tickets; pushes install into empty entries only. Once the
// directory has been replaced by a larger one, every entry holds the moved mark.
struct TicketQueue::Directory {
  explicit Directory(std::size_t size) : mask(size - 1), entries(new std::atomic<Block*>[size]) {
    for (std::size_t index = 0; index < size; ++index) {
      entries[index].store(nullptr, std::memory_order_relaxed);
    }
  }
  std::atomic<Block*>& entryOf(Ticket ticket) const {
    return entries[(ticket / kSlotsPerBlock) & mask];
  }

  const std::size_t mask;  // size - 1, the size a power of two
  const std::unique_ptr<std::atomic<Block*>[]> entries;
  Directory* older = nullptr;  // the one it replaced, kept until the queue goes
};

// Held by every entry of a replaced directory: the block, if any, is in the newer one. Never a
// block's address (blocks are aligned to cache lines).
TicketQueue::Block* TicketQueue::movedMark() {
  return reinterpret_cast<Block*>(std::uintptr_t{1});  // NOLINT(performance-no-int-to-ptr)
}

TicketQueue::TicketQueue(std::size_t firstDirectorySize) {
  directory_.store(new Directory(firstDirectorySize), std::memory_order_relaxed);
}

TicketQueue::~TicketQueue() {
  const auto deleteList = [](Block* block) {
    while (block != nullptr) delete std::exchange(block, block->nextInList);
  };
  Directory* directory = directory_.load(std::memory_order_relaxed);
  for (std::size_t index = 0; index <= directory->mask; ++index) {
    delete directory->entries[index].load(std::memory_order_relaxed);
  }
  while (directory != nullptr) delete std::exchange(directory, directory->older);
  deleteList(retiredFirst_);
  deleteList(spare_);
}

// An empty block, or null when memory ran out. Any thread.
TicketQueue::Block* TicketQueue::takeBlock() {
  {
    kiv::sync::MutexLock lock(spareMutex_);
    if (spare_ != nullptr) {
      --spareCount_;
      return std::exchange(spare_, spare_->nextInList);
    }
  }
  Block* block = new (std::nothrow) Block;
  if (block != nullptr) blocksMade_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

// Keeps an empty block for reuse. Any thread.
void TicketQueue::giveBlock(Block* block) {
  kiv::sync::MutexLock lock(spareMutex_);
  block->nextInList = spare_;
  spare_ = block;
  ++spareCount_;
}

// Replaces `seen`, the directory in use, by one twice its size, unless another thread did so
// already. Leaves `seen` in use when memory ran out. Any thread that holds a ticket it has not
// placed yet: so no block can be reclaimed under it (see reclaim).
void TicketQueue::grow(Directory* seen) {
  kiv::sync::MutexLock lock(growMutex_);
  if (directory_.load(std::memory_order_relaxed) != seen) return;
  Directory* larger = new (std::nothrow) Directory((seen->mask + 1) * 2);
  if (larger == nullptr) return;
  for (std::size_t index = 0; index <= seen->mask; ++index) {
    // From here on a push installs into the larger directory only, and the worker removes the
    // block from there.
    Block* block = seen->entries[index].exchange(movedMark(), std::memory_order_seq_cst);
    // No two blocks meet in the larger directory: their numbers differ in the old one.
    if (block != nullptr) larger->entryOf(block->start).store(block, std::memory_order_relaxed);
  }
  larger->older = seen;
  directory_.store(larger, std::memory_order_seq_cst);
}

// Returns once `seen` is no longer the directory in use. For a thread that met the moved mark
// in `seen`: the growth that wrote it holds growMutex_ until it has replaced the directory.
void TicketQueue::awaitGrowth(Directory* seen) {
  if (directory_.load(std::memory_order_seq_cst) != seen) return;
  kiv::sync::MutexLock lock(growMutex_);
}

void TicketQueue::push(Task& task) { place(tail_.fetch_add(1, std::memory_order_seq_cst), task); }

// Puts the task of `ticket` where the worker will look for it. Any thread, once per ticket.
void TicketQueue::place(Ticket ticket, Task& task) {
  const Ticket start = ticket - ticket % kSlotsPerBlock;
  for (;;) {
    // A push reads the directory only after taking its ticket (all in one total order with the
    // worker's retirement), which is what lets the worker tell when a retired block is free.
    Directory* directory = directory_.load(std::memory_order_seq_cst);
    std::atomic<Block*>& entry = directory->entryOf(ticket);
    Block* block = entry.load(std::memory_order_seq_cst);
    if (block == nullptr) {
      Block* fresh = takeBlock();
      if (fresh == nullptr) {
        // The ticket is taken: its task must be placed before the worker can go on.
        std::this_thread::yield();
        continue;
      }
      fresh->start = start;
      if (!entry.compare_exchange_strong(block, fresh, std::memory_order_seq_cst)) {
        giveBlock(fresh);
        continue;  // another push installed a block, or the directory is being replaced
      }
      block = fresh;
    }
    if (block == movedMark()) {
      awaitGrowth(directory);
      continue;
    }
    if (block->start == start) {
      Slot& slot = block->slots[ticket % kSlotsPerBlock];
      slot.task = std::move(task);
      slot.ready.store(true, std::memory_order_release);
      return;
    }
    // The entry holds another block number's block: the queue is deeper than the directory
    // reaches.
    grow(directory);
    if (directory_.load(std::memory_order_seq_cst) == directory) std::this_thread::yield();
  }
}

// The block installed for `ticket`'s block number, or null. Worker.
TicketQueue::Block* TicketQueue::installedBlock(Ticket ticket) {
  for (;;) {
    Directory* directory = directory_.load(std::memory_order_acquire);
    Block* block = directory->entryOf(ticket).load(std::memory_order_acquire);
    if (block != movedMark()) {
      // The entry may hold the block of a later number: that number's pushes came first, and
      // this number's will grow the directory.
      return block != nullptr && block->start == ticket - ticket % kSlotsPerBlock ? block : nullptr;
    }
    awaitGrowth(directory);
  }
}

// Takes the block whose tickets have all been taken out out of the directory. Worker.
void TicketQueue::removeBlock(Block* block) {
  for (;;) {
    Directory* directory = directory_.load(std::memory_order_seq_cst);
    Block* expected = block;
    if (directory->entryOf(block->start)
            .compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) {
      return;
    }
    awaitGrowth(directory);  // the entry holds the moved mark
  }
}

// Gives back the retired blocks that no push can be reading any more. Worker.
void TicketQueue::reclaimRetired() {
  // Every push that might have read a retired block from a directory took its ticket before
  // the block was retired, and all those tickets have been taken out.
  while (retiredFirst_ != nullptr && reached(next_, retiredFirst_->retiredAt)) {
    Block* block = std::exchange(retiredFirst_, retiredFirst_->nextInList);
    if (retiredFirst_ == nullptr) retiredLast_ = nullptr;
    giveBlock(block);
  }
}

bool TicketQueue::reclaim() {
  reclaimRetired();
  if (next_ != dryAt_) {
    // The first call of a dry spell: keep enough for a busy spell like the one that ended.
    sparesKept_ = std::max(kSpareBlocksAlwaysKept, (next_ - dryAt_) / kSlotsPerBlock + 1);
    dryAt_ = next_;
  }
  Block* surplus = nullptr;
  bool more = false;
  {
    kiv::sync::MutexLock lock(spareMutex_);
    for (std::size_t taken = 0; taken < kFreesPerReclaim && spareCount_ > sparesKept_; ++taken) {
      Block* block = std::exchange(spare_, spare_->nextInList);
      block->nextInList = surplus;
      surplus = block;
      --spareCount_;
    }
    more = spareCount_ > sparesKept_;
  }
  // Freed outside the lock: pushes may want a spare block meanwhile.
  while (surplus != nullptr) {
    delete std::exchange(surplus, surplus->nextInList);
    blocksFreed_.fetch_add(1, std::memory_order_relaxed);
  }
  return more;
}

// Moves on past the ticket just taken out; retires its block after the block's last ticket.
void TicketQueue::advance() {
  ++next_;
  if (next_ % kSlotsPerBlock != 0) return;
  if (Block* block = std::exchange(current_, nullptr)) {
    removeBlock(block);
    block->retiredAt = tail_.load(std::memory_order_seq_cst);
    block->nextInList = nullptr;
    (retiredLast_ == nullptr ? retiredFirst_ : retiredLast_->nextInList) = block;
    retiredLast_ = block;
  }
  reclaimRetired();
}

// The slot of ticket next_ if its task is in place, else null.
TicketQueue::Slot* TicketQueue::readySlot() {
  if (current_ == nullptr) {
    current_ = installedBlock(next_);
    if (current_ == nullptr) return nullptr;
  }
  Slot& slot = current_->slots[next_ % kSlotsPerBlock];
  return slot.ready.load(std::memory_order_acquire) ? &slot : nullptr;
}

TicketQueue::Task* TicketQueue::front() {
  frontSlot_ = readySlot();
  return frontSlot_ == nullptr ? nullptr : &frontSlot_->task;
}

void TicketQueue::pop() {
  frontSlot_->task = nullptr;  // the task's captures go here, before the next task
  frontSlot_->ready.store(false, std::memory_order_relaxed);
  frontSlot_ = nullptr;
  advance();
}

void TicketQueue::discardAll() {
  while (next_ != tail_.load(std::memory_order_acquire) && front() != nullptr) pop();
}

TicketQueue::BlockCounts TicketQueue::blockCountsForTesting() const {
  BlockCounts counts;
  counts.made = blocksMade_.load(std::memory_order_relaxed);
  counts.freed = blocksFreed_.load(std::memory_order_relaxed);
  counts.blockBytes = sizeof(Block);
  const Directory* directory = directory_.load(std::memory_order_acquire);
  counts.directorySize = directory->mask + 1;
  for (; directory != nullptr; directory = directory->older) {
    // The entries hold pointers to blocks.
    counts.directoryBytes +=
        sizeof(Directory) +
        (directory->mask + 1) * sizeof(Block*);  // NOLINT(bugprone-sizeof-expression)
  }
  kiv::sync::MutexLock lock(spareMutex_);
  counts.spare = spareCount_;
  return counts;
}

}  // namespace kiv::iface::ao
