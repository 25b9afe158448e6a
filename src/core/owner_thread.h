#pragma once

#include <thread>

namespace core {

// The thread an object belongs to: the one that made it (for facilities, the main loop's). Its
// state is then read and changed there only, without locks; debug builds assert that.
class OwnerThread {
  public:
    bool current() const { return std::this_thread::get_id() == m_id; }

  private:
    std::thread::id m_id = std::this_thread::get_id();
};

} // namespace core
