/*
 * Starts and ends the pool's threads; destruction stops before it joins, so queued jobs are
 * dropped instead of being waited for.
 */
#include "support/async/blocking_pool.h"

#include <stdexcept>

namespace vostrek::async {

BlockingPool::BlockingPool(std::size_t threads) : threads_(threads), pool_(threads) {
  if (threads == 0) throw std::invalid_argument("a blocking pool needs at least one thread");
}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

void BlockingPool::join() { pool_.join(); }

void BlockingPool::stop() { pool_.stop(); }

}  // namespace vostrek::async
