/*
 * Serves instances from a map and rebuilds them through the provider when they are absent or
 * stale. Get looks first under the key's shared lock and, on a miss or a stale entry, looks again
 * under its exclusive lock before building. The key locks come from a table that grows on demand,
 * while cacheMu_ guards just the instance map and is not held during a build.
 */
#include "instance/instance_manager.h"

#include <functional>

#include "base/check.h"

namespace ombrel {

std::string KeyText(const InstanceKey& key) {
  if (const int64_t* id = std::get_if<int64_t>(&key)) return std::to_string(*id);
  return std::get<std::string>(key);
}

size_t InstanceKeyHash::operator()(const InstanceKey& k) const {
  if (const int64_t* id = std::get_if<int64_t>(&k)) return std::hash<int64_t>()(*id);
  return std::hash<std::string>()(std::get<std::string>(k)) ^ 0x9e3779b97f4a7c15ull;
}

std::shared_mutex& locker::getOrCreate(const InstanceKey& key) {
  {
    std::shared_lock read(locksRW);
    auto it = locks.find(key);
    if (it != locks.end()) return *it->second;
  }
  std::unique_lock write(locksRW);
  // Another thread may have added the key between the two table locks; the null test then keeps
  // its mutex, which may already be held. The mutex lives on the heap, so the returned reference
  // survives a rehash.
  auto& slot = locks[key];  // checked again under the write lock
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

std::shared_mutex& locker::get(const InstanceKey& key) {
  std::shared_lock read(locksRW);
  auto it = locks.find(key);
  if (it == locks.end()) Panic("lock for key '" + KeyText(key) + "' not initialized");
  return *it->second;
}

// The table lock is never held while waiting for a key's lock.
void locker::Lock(const InstanceKey& key) { getOrCreate(key).lock(); }
void locker::RLock(const InstanceKey& key) { getOrCreate(key).lock_shared(); }
void locker::Unlock(const InstanceKey& key) { get(key).unlock(); }
void locker::RUnlock(const InstanceKey& key) { get(key).unlock_shared(); }

// Copies the entry out, so the caller can use it after cacheMu_ is released, even if a build for
// another key changes the map.
bool instanceManager::lookup(const InstanceKey& key, CachedInstance& out) {
  std::lock_guard g(cacheMu_);
  auto it = cache.find(key);
  if (it == cache.end()) return false;
  out = it->second;
  return true;
}

Result<InstancePtr> instanceManager::Get(const Context& ctx, const PluginContext& pCtx) {
  OMBREL_ASSIGN_OR_RETURN(InstanceKey key, provider->GetKey(ctx, pCtx));

  CachedInstance found;
  locker.RLock(key);
  bool ok = lookup(key, found);
  locker.RUnlock(key);
  if (ok && !provider->NeedsUpdate(ctx, pCtx, found)) return found.instance;

  locker.Lock(key);
  // Releases the key on each way out below, including an early return with the provider's error.
  struct Unlocker {
    ombrel::locker& l;
    const InstanceKey& k;
    ~Unlocker() { l.Unlock(k); }
  } unlocker{locker, key};

  // If ten requests with the same settings miss together, the first to get the lock builds and the
  // other nine find its instance here.
  if (lookup(key, found)) {
    if (!provider->NeedsUpdate(ctx, pCtx, found)) return found.instance;
    if (auto* disposer = dynamic_cast<InstanceDisposer*>(found.instance.get())) disposer->Dispose();
  }

  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, provider->NewInstance(ctx, pCtx));
  {
    std::lock_guard g(cacheMu_);
    cache[key] = CachedInstance{pCtx, instance};
  }
  return instance;
}

Error instanceManager::Do(const Context& ctx, const PluginContext& pCtx, const InstanceCallbackFunc& fn) {
  if (!fn) Panic("fn cannot be nil");
  OMBREL_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, pCtx));
  // Get has released the key's lock by now, so fn may ask for the same key again without deadlock.
  fn(instance);
  return Error();
}

std::unique_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider) {
  return std::make_unique<instanceManager>(std::move(provider));
}

}  // namespace ombrel
