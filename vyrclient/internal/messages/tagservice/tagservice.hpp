#pragma once
// The tag source of a message group: polls the platform's tag monitor route
// every `pollingInterval` seconds, or (interval 0) subscribes to the tags on
// the data-exchange bus, and puts lists of TagfResponse records on the
// group's input queue. For the provider "system" it also asks the platform to
// monitor those tags while it runs. The provider "events" is not read here.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "taglib/tagf.hpp"
#include "vyrclient/internal/messages/tagservice/record.hpp"
#include "vyrclient/internal/queue/queue.hpp"
#include "zne-core/internal/base/context.hpp"
#include "zne-core/internal/base/log.hpp"

namespace tagservice {

using Records = std::vector<TagfResponse>;
using OutQueue = queue::Queue<Records>;

// (type name, value) of a bus value by its type code.
std::pair<std::string, DataValue> typeConvert(int type, const taglib::Value& v);
// Lower-case hexadecimal, two digits per byte.
std::string TagBytes2Str(const std::vector<std::uint8_t>& bytes);

// The route path that polls one source: provider and source escaped as path
// segments, each tag name as a query value, joined by ",".
std::string pollingPath(const std::string& prvd, const std::string& src, const std::vector<std::string>& names);

class TagsEntry {
 public:
  TagsEntry(OutQueue& q, base::Logger log, TagEntry tags, std::string origin)
      : q_(q), log_(std::move(log)), tags_(std::move(tags)), origin_(std::move(origin)) {}
  ~TagsEntry();

  // Runs until Stop (polling when interval > 0, else subscription).
  void Run(std::int64_t interval);
  void Stop();
  // The system-tag control of the selection (POST tags/monitor/enable|disable).
  void TagControl(bool enable);

 private:
  void poll(std::int64_t interval);
  Records hubPolling(const std::string& path);
  void subscribe();
  void SystagControl(const std::string& src, const std::vector<std::string>& names, bool enable);

  OutQueue& q_;
  base::Logger log_;
  TagEntry tags_;
  std::string origin_;
  std::int64_t interval_ = 0;
  std::mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<taglib::Tagf> tf_;
};

}  // namespace tagservice
