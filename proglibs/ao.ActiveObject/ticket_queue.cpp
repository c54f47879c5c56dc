#include "ticket_queue.h"

#include <limits>
#include <new>
#include <thread>
#include <utility>

namespace kiv::iface::ao {
namespace {

// True when `position` has reached `target`, both counted with wrap-around.
bool reached(TicketQueue::Ticket position, TicketQueue::Ticket target) {
  return position - target <= std::numeric_limits<TicketQueue::Ticket>::max() / 2;
}

}  // namespace

// A slot on a cache line of its own: pushes of neighbouring tickets do not share lines.
struct TicketQueue::Slot {
  alignas(kCacheLine) Task task;
  std::atomic<bool> ready{false};  // the task is in place
};

// The slots of the tickets start .. start + kSlotsPerBlock - 1.
struct TicketQueue::Block {
  Ticket start = 0;  // set before the block is installed in the directory
  // The worker's bookkeeping once the block is retired, and the spare-list link.
  Ticket retiredAt = 0;
  Block* nextInList = nullptr;
  Slot slots[kSlotsPerBlock];
};

TicketQueue::~TicketQueue() {
  const auto deleteList = [](Block* block) {
    while (block != nullptr) delete std::exchange(block, block->nextInList);
  };
  for (auto& entry : directory_) delete entry.load(std::memory_order_relaxed);
  deleteList(retiredFirst_);
  deleteList(spare_);
}

// An empty block, or null when memory ran out. Any thread.
TicketQueue::Block* TicketQueue::takeBlock() {
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spare_ != nullptr) {
      --spareCount_;
      return std::exchange(spare_, spare_->nextInList);
    }
  }
  Block* block = new (std::nothrow) Block;
  if (block != nullptr) blocksMade_.fetch_add(1, std::memory_order_relaxed);
  return block;
}

// Keeps an empty block for reuse, or frees it. Any thread.
void TicketQueue::giveBlock(Block* block) {
  {
    std::lock_guard<std::mutex> lock(spareMutex_);
    if (spareCount_ < kMaxSpareBlocks) {
      block->nextInList = spare_;
      spare_ = block;
      ++spareCount_;
      return;
    }
  }
  delete block;
  blocksFreed_.fetch_add(1, std::memory_order_relaxed);
}

// Puts the task of `ticket` into the overflow map; false when memory ran out. Any thread.
bool TicketQueue::addOverflow(Ticket ticket, Task& task) {
  try {
    std::lock_guard<std::mutex> lock(overflowMutex_);
    overflow_.emplace(ticket, std::move(task));
    overflowCount_.fetch_add(1, std::memory_order_release);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Moves the task of `ticket` out of the overflow map, if it is there. Worker.
bool TicketQueue::takeOverflow(Ticket ticket, Task& task) {
  std::lock_guard<std::mutex> lock(overflowMutex_);
  const auto found = overflow_.find(ticket);
  if (found == overflow_.end()) return false;
  task = std::move(found->second);
  overflow_.erase(found);
  overflowCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void TicketQueue::push(Task& task) {
  place(tail_.fetch_add(1, std::memory_order_seq_cst), task);
}

// Puts the task of `ticket` where the worker will look for it. Any thread, once per ticket.
void TicketQueue::place(Ticket ticket, Task& task) {
  const Ticket start = ticket - ticket % kSlotsPerBlock;
  std::atomic<Block*>& entry = entryOf(ticket);
  for (;;) {
    // A push reads the entry only after taking its ticket (both in one total order with the
    // worker's retirement), which is what lets the worker tell when a retired block is free.
    Block* block = entry.load(std::memory_order_seq_cst);
    if (block == nullptr) {
      Block* fresh = takeBlock();
      if (fresh == nullptr) {
        // The ticket is taken: its task must be placed before the worker can go on.
        std::this_thread::yield();
        continue;
      }
      fresh->start = start;
      if (entry.compare_exchange_strong(block, fresh, std::memory_order_seq_cst)) {
        block = fresh;
      } else {
        giveBlock(fresh);
      }
    }
    if (block->start == start) {
      Slot& slot = block->slots[ticket % kSlotsPerBlock];
      slot.task = std::move(task);
      slot.ready.store(true, std::memory_order_release);
      return;
    }
    // The entry holds another block number's block: the queue is deeper than the directory.
    if (addOverflow(ticket, task)) return;
    std::this_thread::yield();
  }
}

void TicketQueue::reclaim() {
  // Every push that might have read a retired block from the directory took its ticket before
  // the block was retired, and all those tickets have been taken out.
  while (retiredFirst_ != nullptr && reached(next_, retiredFirst_->retiredAt)) {
    Block* block = std::exchange(retiredFirst_, retiredFirst_->nextInList);
    if (retiredFirst_ == nullptr) retiredLast_ = nullptr;
    giveBlock(block);
  }
}

// Moves on past the ticket just taken out; retires its block after the block's last ticket.
void TicketQueue::advance() {
  ++next_;
  if (next_ % kSlotsPerBlock != 0) return;
  if (Block* block = std::exchange(current_, nullptr)) {
    entryOf(next_ - 1).store(nullptr, std::memory_order_seq_cst);
    block->retiredAt = tail_.load(std::memory_order_seq_cst);
    block->nextInList = nullptr;
    (retiredLast_ == nullptr ? retiredFirst_ : retiredLast_->nextInList) = block;
    retiredLast_ = block;
  }
  reclaim();
}

// The slot of ticket next_ if its task is in place, else null.
TicketQueue::Slot* TicketQueue::readySlot() {
  if (current_ == nullptr) {
    Block* block = entryOf(next_).load(std::memory_order_acquire);
    // The entry may already hold the block of a later ticket (all of this block number's
    // pushes went to the overflow map).
    if (block == nullptr || block->start != next_ - next_ % kSlotsPerBlock) return nullptr;
    current_ = block;
  }
  Slot& slot = current_->slots[next_ % kSlotsPerBlock];
  return slot.ready.load(std::memory_order_acquire) ? &slot : nullptr;
}

TicketQueue::Task* TicketQueue::front() {
  if (Slot* slot = readySlot()) {
    frontSlot_ = slot;
    return &slot->task;
  }
  if (overflowCount_.load(std::memory_order_acquire) == 0 ||
      !takeOverflow(next_, frontOverflow_)) {
    return nullptr;
  }
  frontSlot_ = nullptr;
  return &frontOverflow_;
}

void TicketQueue::pop() {
  if (frontSlot_ != nullptr) {
    frontSlot_->task = nullptr;  // the task's captures go here, before the next task
    frontSlot_->ready.store(false, std::memory_order_relaxed);
    frontSlot_ = nullptr;
  } else {
    frontOverflow_ = nullptr;
  }
  advance();
}

void TicketQueue::discardAll() {
  while (next_ != tail_.load(std::memory_order_acquire) && front() != nullptr) pop();
}

TicketQueue::BlockCounts TicketQueue::blockCountsForTesting() const {
  BlockCounts counts;
  counts.made = blocksMade_.load(std::memory_order_relaxed);
  counts.freed = blocksFreed_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(spareMutex_);
  counts.spare = spareCount_;
  return counts;
}

}  // namespace kiv::iface::ao
