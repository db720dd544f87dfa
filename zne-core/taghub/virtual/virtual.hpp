#pragma once
// The virtual tag provider: tags defined by users through the API, kept in
// /var/zentrel/data/tag/virtual/tags.json (object from topic to tag, with its
// ".backup" copy). One per process; every operation under one lock.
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

class VirtualTagIface {
 public:
  virtual ~VirtualTagIface() = default;
  virtual base::Status Add(const model::Tag& t) = 0;
  virtual base::Status Delete(const model::Tag& t) = 0;
  virtual std::vector<model::Tag> GetTagList() = 0;
  virtual size_t Len() = 0;
  virtual base::Status Update(const model::Tag& t) = 0;
};

class Virtual : public VirtualTagIface {
 public:
  base::Status Add(const model::Tag& t) override;
  base::Status Delete(const model::Tag& t) override;
  std::vector<model::Tag> GetTagList() override;
  size_t Len() override;
  base::Status Update(const model::Tag& t) override;

 private:
  friend std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log);
  void store();  // caller holds mu_
  std::mutex mu_;
  std::map<std::string, model::Tag> list_;
  base::Logger log_;
};

// The process's one Virtual, loaded from its file on the first call.
std::shared_ptr<VirtualTagIface> NewVirtualTagMgr(std::optional<base::Logger> log = std::nullopt);

}  // namespace taghub::virtualtag
