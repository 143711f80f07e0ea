/*
 * Turns a snapshot of agent state into five named pass/fail checks and renders them as JSON.
 * ReadHealthFacts gathers the snapshot from the configuration, the collector timetable, the
 * receive cache with its spool, and the discovery session. EvaluateHealth runs each check on the
 * snapshot alone, so the checks can be driven by hand-built facts. Healthy and HealthJson then
 * summarise the list, and the whole list fails when any single check fails.
 */
#include "http/health.h"

#include <algorithm>
#include <ctime>

#include "cache/receive_data.h"
#include "common/format.h"
#include "common/json.h"
#include "config/config.h"
#include "utils/nameservice/name_container.h"
#include "utils/zookeeper/zk_conn.h"

namespace http {
namespace {

// Bytes per MiB; spool sizes in messages are whole MiB, rounded down by integer division.
constexpr int64_t kMiB = 1048576;
// Used when http.health_send_age is 0 or negative.
constexpr int64_t kDefaultSendAge = 300;

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  // Joins the parts with commas; an empty list gives an empty string.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

HealthCheck Collection(const HealthFacts& f) {
  // When collection is off, or no group exists yet, the check passes rather than fails.
  if (!f.collecting) return {"collection", true, "collection is off (transfer.enabled is false)"};
  if (f.groups.empty()) return {"collection", true, "collection has not started yet"};
  std::vector<std::string> late;
  for (const GroupProgress& g : f.groups) {
    // A group counts as late when its overdue duration is positive, and the message names it with
    // its interval.
    if (g.overdue.count() > 0) late.push_back(Sprintf("%s (interval %d s)", g.name, g.interval));
  }
  if (!late.empty()) {
    return {"collection", false, "not run within twice the interval: " + Join(late)};
  }
  return {"collection", true,
          Sprintf("all %d collector groups ran within twice their interval", f.groups.size())};
}

HealthCheck CollectorPasses(const HealthFacts& f) {
  if (!f.collecting) {
    return {"collector_passes", true, "collection is off (transfer.enabled is false)"};
  }
  std::vector<std::string> failed;
  size_t ran = 0;
  for (const GroupProgress& g : f.groups) {
    // Groups that have not finished a pass are skipped, so they neither fail the check nor count
    // towards ran.
    if (!g.ran) continue;
    ++ran;
    if (!g.last_ok) failed.push_back(g.name);
  }
  if (!failed.empty()) {
    return {"collector_passes", false, "a collector failed in the last pass of: " + Join(failed)};
  }
  // ran is 0 only when no group has finished a pass; in that case nothing can have failed.
  if (ran == 0) return {"collector_passes", true, "no pass has finished yet"};
  return {"collector_passes", true, Sprintf("the last pass of all %d groups that ran succeeded", ran)};
}

HealthCheck Transfer(const HealthFacts& f) {
  // A send_age of 0 or less falls back to 300 s.
  const int64_t limit = f.send_age > 0 ? f.send_age : kDefaultSendAge;
  std::string last = f.last_ack > 0 ? Sprintf("last batch acknowledged %d s ago", f.now - f.last_ack)
                                    : std::string("no batch acknowledged yet");
  // With no failed send since the last acknowledgement the check passes, however old last_ack is.
  if (f.unacked_since == 0) {
    return {"transfer", true, f.last_ack > 0 ? last : "nothing due yet"};
  }
  const int64_t failing = f.now - f.unacked_since;
  // The check fails only once failing exceeds the limit. Example: with a limit of 300 and
  // unacked_since 1000, now 1301 gives failing 301 and fails; now 1300 still passes.
  if (failing > limit) {
    return {"transfer", false,
            Sprintf("batches failing for %d s, beyond http.health_send_age %d s; %s", failing,
                    limit, last)};
  }
  return {"transfer", true,
          Sprintf("batches failing for %d s, within http.health_send_age %d s; %s", failing, limit,
                  last)};
}

HealthCheck SpoolCheck(const HealthFacts& f) {
  if (!f.spool_on) return {"spool", true, "spool is off (resend.enabled is false)"};
  std::vector<std::string> full, used;
  for (const SpoolUse& s : f.spools) {
    std::string text = Sprintf("%s %d of %d MiB", s.key, s.bytes / kMiB, s.max_bytes / kMiB);
    // A max_bytes of 0 means no limit is known, so that spool is never counted as full. Example:
    // 460 MiB of a 512 MiB limit is below 460.8 and passes; 461 MiB fails.
    if (s.max_bytes > 0 &&
        static_cast<double>(s.bytes) >= 0.9 * static_cast<double>(s.max_bytes)) {
      full.push_back(text);
    } else {
      used.push_back(text);
    }
  }
  // One full directory fails the whole check; the passing message lists every directory's use.
  if (!full.empty()) return {"spool", false, "at 90% of resend.maxsize or more: " + Join(full)};
  return {"spool", true, Join(used)};
}

HealthCheck Discovery(const HealthFacts& f) {
  // A fixed transfer.addr makes discovery unnecessary, so the check passes whatever the ZooKeeper
  // state.
  if (!f.transfer_addr.empty()) {
    return {"discovery", true, "transfer.addr is set: " + f.transfer_addr};
  }
  const std::string state = f.zk_state.empty() ? "no ZooKeeper session" : "ZooKeeper session " + f.zk_state;
  if (f.zk_connected) return {"discovery", true, state};
  // A disconnected session still passes while discovery holds at least one transfer address.
  if (f.transfer_addresses > 0) {
    return {"discovery", true,
            Sprintf("%s; discovery keeps %d transfer addresses", state, f.transfer_addresses)};
  }
  return {"discovery", false, state + " and no transfer address known"};
}

}  // namespace

std::vector<HealthCheck> EvaluateHealth(const HealthFacts& f) {
  // This order fixes the order of the list and of the keys in HealthJson.
  return {Collection(f), CollectorPasses(f), Transfer(f), SpoolCheck(f), Discovery(f)};
}

HealthFacts ReadHealthFacts() {
  auto cfg = Config();
  HealthFacts f;
  // Wall-clock seconds, the same unit as last_ack and unacked_since.
  f.now = static_cast<int64_t>(std::time(nullptr));
  f.collecting = cfg->transfer.enabled;
  f.groups = CollectProgress();
  f.send_age = cfg->http.health_send_age;
  f.spool_on = cfg->resend.enabled;
  ReceiveData* cache = ReceiveDataCache();
  // Without a receive cache, last_ack and unacked_since stay 0, which Transfer reads as nothing
  // due yet.
  if (cache) {
    f.last_ack = cache->LastAckTime();
    f.unacked_since = cache->UnackedSince();
  }
  if (f.spool_on && cache) {
    // resend.maxsize is in MiB, and the same limit applies to each directory.
    const int64_t max = cfg->resend.maxsize * kMiB;
    auto use = [&](const char* key, const std::string& dir) {
      // A negative byte count is clamped to 0.
      f.spools.push_back({key, std::max<int64_t>(cache->spool().SpoolBytes(dir), 0), max});
    };
    use("resend.datadir", cfg->resend.datadir);
    // The gray directory is checked only when transfer.gray is set.
    if (!cfg->transfer.gray.empty()) use("resend.datadirgray", cfg->resend.datadirgray);
  }
  f.transfer_addr = cfg->transfer.addr;
  // Only the states that carry a session count as connected. With no pool entry, zk_state stays
  // empty and zk_connected stays false.
  if (ZkConnPtr zk = ZkConnPoolEntry(cfg->zk.Get())) {
    ZkState s = zk->State();
    f.zk_state = ZkStateName(s);
    f.zk_connected = s == ZkState::kConnected || s == ZkState::kHasSession ||
                     s == ZkState::kConnectedReadOnly;
  }
  // transfer_addresses stays 0 when the name batch is absent.
  if (auto batch = nameContainer().GetNameBatch("transferns")) f.transfer_addresses = batch->size();
  return f;
}

bool Healthy(const std::vector<HealthCheck>& checks) {
  for (const HealthCheck& c : checks) {
    if (!c.ok) return false;
  }
  return true;
}

std::string HealthJson(const std::vector<HealthCheck>& checks) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("status");
  w.String(Healthy(checks) ? "ok" : "failing");
  w.Key("checks");
  w.BeginObject();
  for (const HealthCheck& c : checks) {
    w.Key(c.name);
    w.BeginObject();
    w.Key("status");
    w.String(c.ok ? "ok" : "failing");
    w.Key("reason");
    w.String(c.reason);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace http
