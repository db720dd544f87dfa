#pragma once
// The facade over the three tag providers (system, virtual, protocol) used by
// the API modules: one tag list, one provider list, access checks before
// direct reads and writes, and the changes of virtual tags.
#include <memory>
#include <string>
#include <vector>

#include "taglib/tagf.hpp"
#include "zne-core/taghub/device/device.hpp"
#include "zne-core/taghub/fieldbus/fieldbus.hpp"
#include "zne-core/taghub/model/model.hpp"
#include "zne-core/taghub/virtual/virtual.hpp"

namespace taghub::providers {

class Providers {
 public:
  explicit Providers(taglib::Tagf* tagf);
  Providers(std::shared_ptr<device::DevDBIface> device, std::shared_ptr<virtualtag::VirtualTagIface> virt,
            std::shared_ptr<fieldbus::FieldbusCtrl> fieldbus)
      : device_(std::move(device)), virtual_(std::move(virt)), fieldbus_(std::move(fieldbus)) {}

  std::shared_ptr<device::DevDBIface> GetSystemTagsDB() { return device_; }
  std::shared_ptr<virtualtag::VirtualTagIface> Virtual() { return virtual_; }
  std::shared_ptr<fieldbus::FieldbusCtrl> Fieldbus() { return fieldbus_; }

  base::Status Register(std::string_view body) { return fieldbus_->RegisterProtocol(body); }
  base::Status Unregister(std::string_view body) { return fieldbus_->RemoveProtocol(body); }
  fieldbus::Answer UpdateEvent(std::string_view body) { return fieldbus_->DirectProtocolMethod(body); }

  base::Status AddTag(const model::Tag& t);
  base::Status UpdateTag(const model::Tag& t);
  base::Status DeleteTag(const model::Tag& t);
  base::Result<model::Tag> GetTag(const std::string& prv, const std::string& src, const std::string& tag);
  base::Status EnableTag(const std::string& topic, int64_t interval) { return device_->EnableTag(topic, interval); }
  base::Status DisableTag(const std::string& topic) { return device_->DisableTag(topic); }

  fieldbus::Answer ReadTag(const model::AccessData& data);
  fieldbus::Answer WriteTag(const model::AccessData& data);
  std::vector<std::string> GetProviders();
  std::vector<model::Tag> GetTagList(const std::string& provider);
  // The protocol tags of the protocols `wanted` takes (all when not given).
  std::vector<model::Tag> GetProtocolTags(const fieldbus::FieldbusCtrl::ProviderFilter& wanted) {
    return fieldbus_->GetProtocolTags(wanted);
  }

 private:
  std::shared_ptr<device::DevDBIface> device_;
  std::shared_ptr<virtualtag::VirtualTagIface> virtual_;
  std::shared_ptr<fieldbus::FieldbusCtrl> fieldbus_;
};

}  // namespace taghub::providers
