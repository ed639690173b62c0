#pragma once
// What the effects derive from the shared live source and keep between
// requests: analyses, detections, prepared stars, scale decompositions and
// rendered answers. Every entry follows one rule:
// - it is read and written only while the shared cache's mutex is held;
// - it holds one value made from one source revision under one key, the text
//   of the settings the value depends on, and a lookup answers it only for
//   that revision and key;
// - a value made while the lock was released is kept only when the source
//   is still the revision it was made from;
// - a publication empties every entry.
// Values are shared: a caller keeps its pointer after unlocking, so a value
// replaced meanwhile lives until its last user drops it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

template <typename T>
class VL_DerivedEntry {
public:
    // The value made from `revision` under `key`, or null.
    std::shared_ptr<T> find(std::uint64_t revision, const std::string& key) const {
        if (value_ == nullptr || revision_ != revision || key_ != key) return nullptr;
        return value_;
    }

    // Keeps `value` for `revision` and `key` when the source (`current`, the
    // cache's revision) is still `revision`; answers whether it did.
    bool keep(std::uint64_t current, std::uint64_t revision, std::string key, std::shared_ptr<T> value) {
        if (current != revision || revision == 0) return false;
        revision_ = revision;
        key_ = std::move(key);
        value_ = std::move(value);
        return true;
    }

    // The key of the kept value (empty when none), for keys built on it.
    const std::string& key() const { return key_; }
    // The kept value whatever its revision and key (null when none).
    const std::shared_ptr<T>& value() const { return value_; }

private:
    std::uint64_t revision_ = 0;
    std::string key_;
    std::shared_ptr<T> value_;
};

// With the lock held: the kept value for (`revision`, `key`), else `make()`'s,
// made under the lock and kept. `hit`, when given, says which.
template <typename T, typename Make>
std::shared_ptr<T> VL_derivedLocked(VL_DerivedEntry<T>& entry, std::uint64_t current, std::uint64_t revision,
                                    const std::string& key, const Make& make, bool* hit = nullptr) {
    std::shared_ptr<T> found = entry.find(revision, key);
    if (hit != nullptr) *hit = found != nullptr;
    if (found) return found;
    std::shared_ptr<T> made = make();
    entry.keep(current, revision, key, made);
    return made;
}
