#ifndef QUORVANTA_FRAMEWORK_COLLECTION_H_
#define QUORVANTA_FRAMEWORK_COLLECTION_H_

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/strings/string_view.h"
#include "glog/logging.h"
#include "quorvanta/framework/collection_item_id.h"
#include "quorvanta/framework/deps/status.h"
#include "quorvanta/framework/tool/tag_map.h"
#include "quorvanta/framework/tool/tag_map_helper.h"

namespace quorvanta {
namespace internal {

// The error handler of collections whose failed tag/index lookups are
// programming errors: GetFallback() ends the process.
template <typename T>
class CollectionErrorHandlerFatal {
 public:
  T& GetFallback(absl::string_view tag, int index) const {
    LOG(FATAL) << "Failed to get tag \"" << tag << "\" index " << index;
    std::abort();
  }
};

// How a collection holds its items: the values themselves, or pointers to
// values that live elsewhere.
enum class CollectionStorage { kStoreValue = 0, kStorePointer = 1 };

// Iterates over an array of pointers, yielding the values pointed to.
template <typename T>
class DoubleDerefIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<T>;
  using difference_type = std::ptrdiff_t;
  using pointer = T*;
  using reference = T&;

  DoubleDerefIterator() = default;
  explicit DoubleDerefIterator(T* const* ptr) : ptr_(ptr) {}

  reference operator*() const { return **ptr_; }
  pointer operator->() const { return *ptr_; }
  DoubleDerefIterator& operator++() {
    ++ptr_;
    return *this;
  }
  DoubleDerefIterator operator++(int) {
    DoubleDerefIterator old = *this;
    ++ptr_;
    return old;
  }
  bool operator==(const DoubleDerefIterator& other) const {
    return ptr_ == other.ptr_;
  }
  bool operator!=(const DoubleDerefIterator& other) const {
    return ptr_ != other.ptr_;
  }

 private:
  T* const* ptr_ = nullptr;
};

// A fixed-size array of items, one per item of a tool::TagMap, addressed by
// CollectionItemId or by tag and index. With kStorePointer storage each slot
// holds a pointer (GetPtr() gives the slot) and Get() and iteration yield the
// values pointed to; the values are not owned.
//
// A lookup by tag and index that matches no item asks `ErrorHandler` for a
// fallback item: GetFallback(tag, index), called with the tag as a std::string,
// returns a T&. The default handler ends the process. An id outside
// [BeginId(), EndId()) always ends the process: callers validate tags and
// indices against the contract first.
//
// No internal locking; the owner defines who may touch it.
template <typename T,
          CollectionStorage storage = CollectionStorage::kStoreValue,
          typename ErrorHandler = CollectionErrorHandlerFatal<T>>
class Collection {
 public:
  using value_type = T;
  using stored_type =
      std::conditional_t<storage == CollectionStorage::kStorePointer, T*, T>;
  using iterator =
      std::conditional_t<storage == CollectionStorage::kStorePointer,
                         DoubleDerefIterator<T>, T*>;
  using const_iterator =
      std::conditional_t<storage == CollectionStorage::kStorePointer,
                         DoubleDerefIterator<const T>, const T*>;

  // REQUIRES: `tag_map` is not null.
  explicit Collection(std::shared_ptr<tool::TagMap> tag_map)
      : tag_map_(std::move(tag_map)) {
    CHECK(tag_map_ != nullptr);
    num_entries_ = tag_map_->NumEntries();
    if (tag_map_->NumEntries() > 0) {
      data_ = std::make_unique<stored_type[]>(tag_map_->NumEntries());
    }
  }
  // A collection of `num_entries` untagged items. REQUIRES: num_entries >= 0.
  explicit Collection(int num_entries)
      : Collection(CreateUntaggedMap(num_entries)) {}

  // Copies hold copies of the items (of the pointers, for pointer storage)
  // and share the tag map.
  Collection(const Collection& other)
      : tag_map_(other.tag_map_),
        num_entries_(other.num_entries_),
        error_handler_(other.error_handler_) {
    const int n = tag_map_->NumEntries();
    if (n > 0) {
      data_ = std::make_unique<stored_type[]>(n);
      std::copy(other.data_.get(), other.data_.get() + n, data_.get());
    }
  }
  Collection& operator=(const Collection& other) {
    if (this != &other) *this = Collection(other);
    return *this;
  }
  Collection(Collection&&) = default;
  Collection& operator=(Collection&&) = default;
  ~Collection() = default;

  // The item with `id`. Ends the process unless BeginId() <= id < EndId().
  value_type& Get(CollectionItemId id) { return Deref(Slot(id)); }
  const value_type& Get(CollectionItemId id) const { return Deref(Slot(id)); }

  // The item at `index` of `tag`, or the error handler's fallback when there
  // is none.
  value_type& Get(absl::string_view tag, int index) {
    const CollectionItemId id = GetId(tag, index);
    if (!id.IsValid()) return Fallback(tag, index);
    return Get(id);
  }
  const value_type& Get(absl::string_view tag, int index) const {
    const CollectionItemId id = GetId(tag, index);
    if (!id.IsValid()) return Fallback(tag, index);
    return Get(id);
  }

  // The pointer slot of `id`, for pointer storage. Ends the process unless
  // BeginId() <= id < EndId().
  value_type*& GetPtr(CollectionItemId id) {
    static_assert(storage == CollectionStorage::kStorePointer,
                  "GetPtr() is only for pointer storage");
    return Slot(id);
  }
  const value_type* GetPtr(CollectionItemId id) const {
    static_assert(storage == CollectionStorage::kStorePointer,
                  "GetPtr() is only for pointer storage");
    return Slot(id);
  }

  // Get(tag, 0).
  value_type& Tag(absl::string_view tag) { return Get(tag, 0); }
  const value_type& Tag(absl::string_view tag) const { return Get(tag, 0); }
  // Item `index` of the empty tag.
  value_type& Index(int index) { return Get("", index); }
  const value_type& Index(int index) const { return Get("", index); }

  bool HasTag(absl::string_view tag) const { return tag_map_->HasTag(tag); }
  int NumEntries() const { return tag_map_->NumEntries(); }
  int NumEntries(absl::string_view tag) const {
    return tag_map_->NumEntries(tag);
  }
  CollectionItemId GetId(absl::string_view tag, int index) const {
    return tag_map_->GetId(tag, index);
  }
  CollectionItemId BeginId() const { return tag_map_->BeginId(); }
  CollectionItemId EndId() const { return tag_map_->EndId(); }
  CollectionItemId BeginId(absl::string_view tag) const {
    return tag_map_->BeginId(tag);
  }
  CollectionItemId EndId(absl::string_view tag) const {
    return tag_map_->EndId(tag);
  }
  std::pair<std::string, int> TagAndIndexFromId(CollectionItemId id) const {
    return tag_map_->TagAndIndexFromId(id);
  }

  // True when the map has a tag other than the empty one.
  bool UsesTags() const { return tag_map_->UsesTags(); }

  const std::shared_ptr<tool::TagMap>& TagMap() const { return tag_map_; }
  ErrorHandler& GetErrorHandler() { return error_handler_; }
  const ErrorHandler& GetErrorHandler() const { return error_handler_; }

  // All items in id order.
  iterator begin() { return iterator(data_.get()); }
  iterator end() { return iterator(data_.get() + NumEntries()); }
  const_iterator begin() const { return const_iterator(data_.get()); }
  const_iterator end() const {
    return const_iterator(data_.get() + NumEntries());
  }

  // Equal when the tag maps have the same mapping and the items at every id
  // compare equal (the values pointed to, for pointer storage).
  bool operator==(const Collection& other) const {
    if (!tag_map_->SameAs(*other.tag_map_)) return false;
    for (CollectionItemId id = BeginId(); id < EndId(); ++id) {
      if (!(Get(id) == other.Get(id))) return false;
    }
    return true;
  }
  bool operator!=(const Collection& other) const { return !(*this == other); }

 private:
  static std::shared_ptr<tool::TagMap> CreateUntaggedMap(int num_entries) {
    auto tag_map = tool::CreateTagMap(num_entries);
    QUORVANTA_CHECK_OK(tag_map.status());
    return *std::move(tag_map);
  }

  // The tag is passed as a std::string, which suits handlers taking either a
  // std::string or an absl::string_view; this is the failure path only.
  value_type& Fallback(absl::string_view tag, int index) const {
    return error_handler_.GetFallback(std::string(tag), index);
  }

  // One unsigned compare against the cached size admits exactly the ids in
  // [BeginId(), EndId()); any other id fails the checks of SlotChecked().
  stored_type& Slot(CollectionItemId id) const {
    if (ABSL_PREDICT_TRUE(static_cast<unsigned>(id.value()) <
                          static_cast<unsigned>(num_entries_))) {
      return data_[id.value()];
    }
    return SlotChecked(id);
  }
  ABSL_ATTRIBUTE_NOINLINE stored_type& SlotChecked(CollectionItemId id) const {
    CHECK_LE(BeginId(), id);
    CHECK_LT(id, EndId());
    return data_[id.value()];
  }

  static value_type& Deref(stored_type& slot) {
    if constexpr (storage == CollectionStorage::kStorePointer) {
      return *slot;
    } else {
      return slot;
    }
  }

  std::shared_ptr<tool::TagMap> tag_map_;
  // tag_map_->NumEntries(), which never changes.
  int num_entries_ = 0;
  std::unique_ptr<stored_type[]> data_;
  // Mutable so that a handler that records failed lookups can do so from a
  // const lookup.
  mutable ErrorHandler error_handler_;
};

}  // namespace internal
}  // namespace quorvanta

#endif  // QUORVANTA_FRAMEWORK_COLLECTION_H_
