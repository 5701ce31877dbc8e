// The map tile gate: at most four tile fetches at a time across the whole
// process; a further fetch waits for a free slot, for a while.
//
// Thread safety: safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace desktop {

inline constexpr size_t kMapTileSlots = 4;

class mapTileGate {
 public:
  explicit mapTileGate(size_t slots = kMapTileSlots) : free_(slots) {}
  mapTileGate(const mapTileGate&) = delete;
  mapTileGate& operator=(const mapTileGate&) = delete;

  // Takes a slot, waiting up to timeout for one; false when none freed up.
  bool Acquire(std::chrono::nanoseconds timeout);
  // Gives a slot back.
  void Release();

  // A slot held for one scope.
  class Slot {
   public:
    explicit Slot(mapTileGate& gate) : gate_(&gate) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { gate_->Release(); }

   private:
    mapTileGate* gate_;
  };

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable freed_;
  size_t free_;
};

// The process's one gate.
mapTileGate& sharedMapTileGate();

}  // namespace desktop
