/*
 * Keeps the process-wide registry of payload types, held twice: once keyed by type hash and once
 * by registered name. A registration goes through ValueInserter, which stores a new key directly
 * and hands a repeated one to ReconcileRegistration, where it is kept, replaced or made fatal.
 * Lookups return pointers into the stored entries, and the naming functions at the end use them
 * with the demangled name as fallback.
 */
#include "quorvanta/framework/type_map.h"

#include <string>
#include <utility>

#include "glog/logging.h"

namespace quorvanta {
namespace type_map_internal {
namespace {

// A re-registration must agree with the first one on the type id and the type
// string. A registration that brings both serialization functions replaces an
// entry that has none; one that brings neither leaves the entry as it is; one
// that brings only one of the two is malformed.
bool ReconcileRegistration(
    const std::pair<std::string, QuorvantaTypeData>& existing,
    const std::string& site, const QuorvantaTypeData& value) {
  const std::string& existing_site = existing.first;
  const QuorvantaTypeData& existing_data = existing.second;
  // Can fail in the map keyed by name, where two types may claim one string; in the map keyed by
  // hash the ids already agree.
  CHECK(existing_data.type_id == value.type_id)
      << "Found inconsistent type ids (" << existing_data.type_id << " vs "
      << value.type_id
      << ") during quorvanta type registration. Previous definition at "
      << existing_site << " and current definition at " << site;
  CHECK(existing_data.type_string == value.type_string)
      << "Found inconsistent type strings (" << existing_data.type_string
      << " vs " << value.type_string
      << ") during quorvanta type registration. Previous registration at "
      << existing_site << " and current registration at " << site;
  if (value.serialize_fn && value.deserialize_fn) {
    CHECK(!existing_data.serialize_fn && !existing_data.deserialize_fn)
        << "Attempting to redefine serialization functions of type "
        << value.type_string << ", that have been defined at " << existing_site
        << ", at " << site;
    LOG(WARNING) << "Redo quorvanta type registration of type "
                 << value.type_string << " with serialization function at "
                 << site << ". It was registered at " << existing_site;
    return true;
  }
  // Both functions present was handled above, so this condition means exactly one of them is set.
  if (value.serialize_fn || value.deserialize_fn) {
    LOG(FATAL) << "Invalid quorvanta type registration at " << site
               << ". Serialization functions should be provided at the same "
                  "time.";
  }
  LOG(WARNING) << "Ignore quorvanta type registration of type "
               << value.type_string << " at " << site
               << ", since type has been registered with serialization "
                  "functions at "
               << existing_site;
  return false;
}

}  // namespace

template <typename MapName, typename KeyType>
StaticMap<MapName, KeyType>* StaticMap<MapName, KeyType>::GetMap() {
  // A function-local static is built on the first call, so registrations from static initialisers
  // work whatever order the source files are initialised in.
  static StaticMap* const map = new MapName();
  return map;
}

template <typename MapName, typename KeyType>
const QuorvantaTypeData* StaticMap<MapName, KeyType>::GetValue(
    const KeyType& key) {
  const StaticMap& map = *GetMap();
  auto it = map.internal_map_.find(key);
  // The entry is a (site, data) pair. A std::map node stays in place when other keys are inserted,
  // so the returned pointer remains valid.
  return it == map.internal_map_.end() ? nullptr : &it->second.second;
}

template <typename MapName, typename KeyType>
StaticMap<MapName, KeyType>::ValueInserter::ValueInserter(
    const char* file_and_line, const KeyType& key,
    const QuorvantaTypeData& value) {
  StaticMap& map = *GetMap();
  quorvanta::MutexLock lock(&map.mutex_);
  auto it = map.internal_map_.find(key);
  if (it == map.internal_map_.end()) {
    map.internal_map_.emplace(key, std::make_pair(file_and_line, value));
    return;
  }
  if (ReconcileRegistration(it->second, file_and_line, value)) {
    // The site is replaced along with the data, so later messages name the registration that
    // brought the functions.
    it->second = std::make_pair(file_and_line, value);
  }
}

// The member definitions are in this source file, so these instantiations supply the symbols that
// the header's extern declarations refer to.
template class StaticMap<PacketTypeIdToQuorvantaTypeData, size_t>;
template class StaticMap<PacketTypeStringToQuorvantaTypeData, std::string>;

}  // namespace type_map_internal

const std::string* QuorvantaTypeStringFromTypeId(TypeId type_id) {
  const QuorvantaTypeData* data =
      PacketTypeIdToQuorvantaTypeData::GetValue(type_id.hash_code());
  return data == nullptr ? nullptr : &data->type_string;
}

std::string QuorvantaTypeStringOrDemangled(TypeId type_id) {
  const std::string* type_string = QuorvantaTypeStringFromTypeId(type_id);
  return type_string != nullptr ? *type_string : type_id.name();
}

}  // namespace quorvanta
