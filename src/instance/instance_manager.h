// The instance cache: one live instance per data source key, created on the
// first request that needs it, reused while it is up to date, replaced when
// the provider says it is stale.
//
// Locking: one reader/writer lock per key plus one lock for the table of key
// locks. The common path (an up-to-date instance exists) takes one shared
// lock on the key; building a new instance happens under the key's exclusive
// lock, so a slow build delays only requests for the same key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/error.h"
#include "model/model.h"

namespace ombrel {

// A cache key: a data source id, or a tenant-qualified text key. An integer
// key and a text key never compare equal.
using InstanceKey = std::variant<int64_t, std::string>;
std::string KeyText(const InstanceKey& key);

struct InstanceKeyHash {
  size_t operator()(const InstanceKey& k) const;
};

struct CachedInstance {
  ombrel::PluginContext PluginContext;
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<InstanceKey> GetKey(const Context& ctx, const PluginContext& pCtx) = 0;
  virtual bool NeedsUpdate(const Context& ctx, const PluginContext& pCtx, const CachedInstance& cached) = 0;
  virtual Result<InstancePtr> NewInstance(const Context& ctx, const PluginContext& pCtx) = 0;
};

using InstanceCallbackFunc = std::function<void(const InstancePtr&)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // The instance for the request; the provider's errors come back unchanged.
  virtual Result<InstancePtr> Get(const Context& ctx, const PluginContext& pCtx) = 0;
  // Get, then fn(instance). A missing fn stops with "fn cannot be nil".
  virtual Error Do(const Context& ctx, const PluginContext& pCtx, const InstanceCallbackFunc& fn) = 0;
};

// The per-key lock table. Locks are created on first use and never removed.
class locker {
 public:
  void Lock(const InstanceKey& key);
  void Unlock(const InstanceKey& key);
  void RLock(const InstanceKey& key);
  void RUnlock(const InstanceKey& key);

 private:
  std::shared_mutex& getOrCreate(const InstanceKey& key);
  // Stops with "lock for key '%s' not initialized" when the key has no lock.
  std::shared_mutex& get(const InstanceKey& key);

  std::shared_mutex locksRW;
  std::unordered_map<InstanceKey, std::unique_ptr<std::shared_mutex>, InstanceKeyHash> locks;
};

class instanceManager : public InstanceManager {
 public:
  explicit instanceManager(std::shared_ptr<InstanceProvider> provider) : provider(std::move(provider)) {}

  Result<InstancePtr> Get(const Context& ctx, const PluginContext& pCtx) override;
  Error Do(const Context& ctx, const PluginContext& pCtx, const InstanceCallbackFunc& fn) override;

 private:
  bool lookup(const InstanceKey& key, CachedInstance& out);

  ombrel::locker locker;
  std::shared_ptr<InstanceProvider> provider;
  std::mutex cacheMu_;
  std::unordered_map<InstanceKey, CachedInstance, InstanceKeyHash> cache;
};

std::unique_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider);

}  // namespace ombrel
