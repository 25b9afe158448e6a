#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <utility>

// The asynchronous workers: SQL, shell and launch-at-login commands run here, never on the main
// thread. Their answers travel back to the pages through the main loop.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads = 4) : m_pool(threads) {}
    ~WorkerPool() { join(); }

    template <typename F> void post(F&& task) { asio::post(m_pool, std::forward<F>(task)); }

    // Waits for the work already posted, then stops the threads.
    void join() { m_pool.join(); }

    asio::thread_pool& executor() { return m_pool; }

  private:
    asio::thread_pool m_pool;
};
