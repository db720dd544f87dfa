/*
 * Sends tag requests to one of three back ends: the device database for "system", the virtual tag
 * manager for "virtual", and the field bus controller for the providers that protocols serve.
 * Changes of tag definitions go to the virtual manager after a check of the provider name. Direct
 * reads and writes first look the tag up through GetTag, check its access mode, and then hand the
 * original request to the field bus. GetTag searches the result of GetTagList for tags that are
 * not virtual, so such a lookup costs a pass over a list.
 */
#include "zne-core/taghub/providers/providers.hpp"

#include <algorithm>

#include "zne-core/pkg/basics/basics.hpp"

namespace taghub::providers {

Providers::Providers(taglib::Tagf* tagf) {
  auto log = basics::Logger().WithField("origin", "taghub/providers");
  device_ = device::NewDevDBManager(log, tagf);
  virtual_ = virtualtag::NewVirtualTagMgr(log);
  fieldbus_ = fieldbus::NewFieldbusCtrl(log);
}

base::Status Providers::AddTag(const model::Tag& t) {
  // Only virtual tags can be changed this way; the same test guards UpdateTag and DeleteTag.
  if (t.PrvdName != "virtual") return base::fail("invalid provider: " + t.PrvdName);
  return virtual_->Add(t);
}

base::Status Providers::UpdateTag(const model::Tag& t) {
  if (t.PrvdName != "virtual") return base::fail("invalid provider: " + t.PrvdName);
  return virtual_->Update(t);
}

base::Status Providers::DeleteTag(const model::Tag& t) {
  if (t.PrvdName != "virtual") return base::fail("invalid provider: " + t.PrvdName);
  return virtual_->Delete(t);
}

base::Result<model::Tag> Providers::GetTag(const std::string& prv, const std::string& src, const std::string& tag) {
  if (prv == "virtual") {
    // Served virtual tags are filed under their topic.
    auto t = virtual_->Get(prv + "/" + src + "/" + tag);
    // The joined topic is not unique: source "a/b" with tag "c" and source "a" with tag "b/c" both
    // give "virtual/a/b/c". Comparing the three parts keeps one from being answered for the other.
    if (t && t->PrvdName == prv && t->SrcName == src && t->TagName == tag) return *t;
    return base::fail("tag not exist");
  }
  for (auto& t : GetTagList(prv))
    if (t.PrvdName == prv && t.SrcName == src && t.TagName == tag) return t;
  return base::fail("tag not exist");
}

fieldbus::Answer Providers::ReadTag(const model::AccessData& data) {
  // System tags are refused before the lookup, so the answer is the same whether or not the tag
  // exists.
  if (data.Prvd == "system") return {"", base::Error("invalid provider (" + data.Prvd + ")")};
  auto t = GetTag(data.Prvd, data.Source, data.Tag);
  if (!t) return {"", t.error()};
  if (t->Access == "w") return {"", base::Error("wrong access type (" + t->Access + "), shoubld be readable (r, rw)")};
  return fieldbus_->DirectRead(data);
}

fieldbus::Answer Providers::WriteTag(const model::AccessData& data) {
  if (data.Prvd == "system") return {"", base::Error("invalid provider (" + data.Prvd + ")")};
  auto t = GetTag(data.Prvd, data.Source, data.Tag);
  if (!t) return {"", t.error()};
  if (t->Access == "r") return {"", base::Error("wrong access type (" + t->Access + "), shoubld be writable (w, rw)")};
  if (data.DataType == "raw") {
    if (!data.DataValue.is_string()) return {"", base::Error("raw data must be a hexadecimal text")};
    const auto& s = data.DataValue.get_ref<const std::string&>();
    // Two hex digits make one byte, so a tag with DataSize 2 takes "0aff" and refuses "0af" and
    // "0aff00". Empty text passes whatever the size.
    if ((!s.empty() && s.size() % 2) || (!s.empty() && s.size() != 2 * static_cast<size_t>(t->DataSize)))
      return {"", base::Error("raw data length is not correct")};
  }
  return fieldbus_->DirectWrite(data);
}

std::vector<std::string> Providers::GetProviders() {
  std::vector<std::string> out;
  if (device_->Len() > 0) out.push_back("system");
  if (virtual_->Len() > 0) out.push_back("virtual");
  for (auto& p : fieldbus_->GetProtocolProviders()) out.push_back(std::move(p));
  return out;
}

std::vector<model::Tag> Providers::GetTagList(const std::string& provider) {
  if (provider == "virtual") return virtual_->GetTagList();
  if (provider == "protocol") return fieldbus_->GetProtocolTags();
  if (provider == "system") return device_->GetProfile();
  std::vector<model::Tag> all = device_->GetProfile();
  // A named provider is asked of the protocols that serve it only.
  fieldbus::FieldbusCtrl::ProviderFilter serving;
  if (!provider.empty())
    serving = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), provider) != names.end();
    };
  for (auto& t : fieldbus_->GetProtocolTags(serving)) all.push_back(std::move(t));
  for (auto& t : virtual_->GetTagList()) all.push_back(std::move(t));
  if (provider.empty()) return all;
  std::vector<model::Tag> out;
  // The device and virtual lists were added whole, and a protocol can serve several providers, so
  // the name is matched once more on each tag.
  for (auto& t : all)
    if (t.PrvdName == provider) out.push_back(std::move(t));
  return out;
}

}  // namespace taghub::providers
