#pragma once

#include "core/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bridge {

// A native object lent to pages under a resource id.
class Resource {
  public:
    virtual ~Resource() = default;
    virtual void close() {}
};

std::string invalid_resource(std::uint32_t rid);

// Where ids come from. Tables that a page can name ids from (its own and the application's) share
// one source, so no number ever names two objects for the same page.
using ResourceIds = std::atomic<std::uint32_t>;

// Ids are unique within one table and never handed out twice.
class ResourceTable {
  public:
    ResourceTable() : m_ids(m_own_ids) {} // a table of its own, numbered on its own
    explicit ResourceTable(ResourceIds& ids) : m_ids(ids) {}
    ResourceTable(ResourceTable const&) = delete;
    ResourceTable& operator=(ResourceTable const&) = delete;

    std::uint32_t add(std::shared_ptr<Resource> resource) {
        std::lock_guard lock(m_lock);
        auto const rid = m_ids.fetch_add(1);
        m_items.emplace(rid, std::move(resource));
        return rid;
    }

    template <typename T = Resource> core::Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
        std::lock_guard lock(m_lock);
        auto it = m_items.find(rid);
        if (it != m_items.end())
            if (auto typed = std::dynamic_pointer_cast<T>(it->second))
                return typed;
        return core::error(invalid_resource(rid));
    }

    core::Result<void> close(std::uint32_t rid) {
        std::shared_ptr<Resource> r;
        {
            std::lock_guard lock(m_lock);
            auto it = m_items.find(rid);
            if (it == m_items.end())
                return core::error(invalid_resource(rid));
            r = std::move(it->second);
            m_items.erase(it);
        }
        r->close();
        return {};
    }

    void clear() {
        std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> items;
        {
            std::lock_guard lock(m_lock);
            items.swap(m_items);
        }
        for (auto& [_, r] : items)
            r->close();
    }

    std::size_t size() const {
        std::lock_guard lock(m_lock);
        return m_items.size();
    }

  private:
    mutable std::mutex m_lock;
    ResourceIds m_own_ids{1};
    ResourceIds& m_ids;
    std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> m_items;
};

} // namespace bridge
