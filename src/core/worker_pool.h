#pragma once

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <utility>

namespace core {

// The asynchronous workers: SQL, shell and launch-at-login commands run here, never on the main
// thread. Their answers travel back to the pages through the main loop.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads = 4) : m_pool(threads) {}
    ~WorkerPool() { join(); }

    template <typename F> void post(F&& task) { asio::post(m_pool, std::forward<F>(task)); }

    // A serial queue over the pool: what is posted to one sequence runs one task at a time, in the
    // order posted, on any of the threads. The writers of one file share one.
    using Sequence = asio::strand<asio::thread_pool::executor_type>;
    Sequence sequence() { return asio::make_strand(m_pool.get_executor()); }

    // Waits for the work already posted, then stops the threads.
    void join() { m_pool.join(); }

    asio::thread_pool& executor() { return m_pool; }

  private:
    asio::thread_pool m_pool;
};

} // namespace core
