#pragma once
// The virtual tag provider: tags defined by users through the API, kept in
// /var/zentrel/data/tag/virtual/tags.json (object from topic to tag, with its
// ".backup" copy). One per process; every operation under one lock.
//
// At most kMaxVirtualTags are served: each one is a topic the hub provides on
// the bus, which maps one area of the hub's address space (a process has at
// most vm.max_map_count of them, 65530 by default, shared with its thread
// stacks and libraries). An add beyond the bound is refused; at start the
// tags beyond it (in topic order), and entries of the file that are no valid
// tag, are left out with an error line and kept in the file as they stand.
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zne-core/internal/base/log.hpp"
#include "zne-core/taghub/model/model.hpp"

namespace taghub::virtualtag {

inline constexpr const char* kVirtualFile = "/var/zentrel/data/tag/virtual/tags.json";
inline constexpr size_t kMaxVirtualTags = 10000;

class VirtualTagIface {
 public:
  virtual ~VirtualTagIface() = default;
  virtual base::Status Add(const model::Tag& t) = 0;
  virtual base::Status Delete(const model::Tag& t) = 0;
  virtual std::vector<model::Tag> GetTagList() = 0;
  // The served tag of a topic, without copying the list.
  virtual std::optional<model::Tag> Get(const std::string& topic) = 0;
  virtual size_t Len() = 0;
  virtual base::Status Update(const model::Tag& t) = 0;
};

class Virtual : public VirtualTagIface {
 public:
  base::Status Add(const model::Tag& t) override;
  base::Status Delete(const model::Tag& t) override;
  std::vector<model::Tag> GetTagList() override;
  std::optional<model::Tag> Get(const std::string& topic) override;
  size_t Len() override;
  base::Status Update(const model::Tag& t) override;

 private:
  friend std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log);
  void store();  // caller holds mu_
  // One member of the file: its text as stored (one line per member, the
  // file's indentation) and, when served, its tag. The file is the members'
  // texts joined, so a change writes the file without writing every tag anew.
  struct Entry {
    std::optional<model::Tag> tag;
    std::string text;
  };
  static std::string memberText(const std::string& topic, const model::Json& value);
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  size_t served_ = 0;
  base::Logger log_;
};

// The process's one Virtual, loaded from its file on the first call.
std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log = std::nullopt);

}  // namespace taghub::virtualtag
