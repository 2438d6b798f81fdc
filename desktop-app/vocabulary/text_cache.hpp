#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tolvaro {

// Values by text, at most `capacity` of them: a new text beyond that pushes
// the oldest one out. A text put again keeps its age. Not locked: the owner
// guards it.
template <typename Value>
class TextCache {
public:
    explicit TextCache(std::size_t capacity) : _capacity(std::max<std::size_t>(1, capacity)) {}

    std::optional<Value> find(const std::string& key) const {
        auto it = _values.find(key);
        if (it == _values.end()) return std::nullopt;
        return it->second;
    }

    void put(const std::string& key, Value value) {
        auto [it, added] = _values.insert_or_assign(key, std::move(value));
        if (!added) return;
        _order.push_back(key);
        if (_order.size() <= _capacity) return;
        _values.erase(_order.front());
        _order.pop_front();
    }

    std::size_t size() const { return _values.size(); }
    std::size_t capacity() const { return _capacity; }

private:
    std::size_t _capacity;
    std::unordered_map<std::string, Value> _values;
    std::deque<std::string> _order;  // oldest first
};

}  // namespace tolvaro
