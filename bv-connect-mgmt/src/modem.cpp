/*
 * Turns the cellular data of the qorl library into coloured text or JSON keys, and drives SIM
 * unlocking, GPS and firmware upgrades through the same library. For display, a filled ModemInfo
 * passes through the code-to-word tables to either the text or the JSON writer; both use the same
 * tables, so a changed word changes in both. The commands print their result on stdout and end the
 * process on failures they cannot continue from. PIN and PUK unlocking both insist on a stopped
 * connection manager before they touch the SIM.
 */
#include "bv-connect-mgmt/src/modem.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace bv_connect_mgmt {

using namespace std::chrono_literals;

namespace {

// Pause between progress queries of a firmware upgrade.
constexpr auto kUpgradePoll = 1000ms;

// An empty colour makes coloured() return the bare word, without escape codes or a reset.
struct Word {
  std::string_view word;
  std::string_view colour;
};

// Gives nullopt for a code outside the table, so that each writer picks its own fallback: code 42
// becomes "Error" in JSON but "error 42" in text.
std::optional<Word> modem_state(int32_t code) {
  switch (code) {
    case 0: return Word{"Not Ready", ""};
    case 1: return Word{"Initializing", ""};
    case 2: return Word{"SIM PIN Locked", kRed};
    case 3: return Word{"SIM PUK Locked", kRed};
    case 4: return Word{"Radio Power Off", kYellow};
    case 5: return Word{"Radio Power On", kYellow};
    case 6: return Word{"Searching Base Station", kYellow};
    case 7: return Word{"Attached to Base Station", kYellow};
    case 8: return Word{"Connecting", kYellow};
    case 9: return Word{"Connected", kGreen};
    case 99: return Word{"No SIM", kRed};
    default: return std::nullopt;
  }
}

// Levels 0 to 4 and 255; anything else has no word.
std::optional<Word> signal_level(uint32_t level) {
  switch (level) {
    case 0: return Word{"None/Very Poor", kRed};
    case 1: return Word{"Poor", kYellow};
    case 2: return Word{"Fair", kYellow};
    case 3: return Word{"Good", kGreen};
    case 4: return Word{"Excellent", kGreen};
    case 255: return Word{"NA", ""};
    default: return std::nullopt;
  }
}

// The colour is dropped, since JSON carries the bare word: level 3 gives "Good" and level 7 gives
// "Error".
std::string_view signal_json(uint32_t level) {
  auto w = signal_level(level);
  return w ? w->word : "Error";
}

// A measurement group as JSON texts: "NA" for all when its first is not available.
void measurement_group(Json& output, std::initializer_list<const char*> keys, const int32_t* values) {
  // The first value decides for the whole group. The pointer advances only on the numeric path,
  // one value per key, so there must be at least as many values behind it as keys.
  bool na = values[0] == QORL_MEASUREMENT_NA;
  for (const char* key : keys) output[key] = na ? std::string("NA") : std::to_string(*values++);
}

std::string dbm(int32_t v) { return fmt::format("{} dBm", v); }
std::string db(int32_t v) { return fmt::format("{} db", v); }

// Cell and area share one value, such as "12/34". The caller picks the label because the same tac
// field is shown as LAC for UMTS and as TAC otherwise.
std::string cell_line(std::string_view label, const ModemInfo& info) {
  return detail_line(label, 2, fmt::format("{}/{}", field_text(info.cellId), field_text(info.tac)));
}

std::string nr_lines(const ModemInfo& info) {
  int32_t rsrp = info.nrRsrp, sinr = info.nrSinr, rssi = info.nrRssi, rsrq = info.nrRsrq;
  return detail_line("NR RSRP", 3, dbm(rsrp)) + detail_line("NR SINR", 3, db(sinr)) +
         detail_line("NR RSSI", 3, dbm(rssi)) + detail_line("NR RSRQ", 3, db(rsrq));
}

// The two NSA strengths are written whatever the technology, as "NA" unless it is exactly
// "5G(NSA)", so a reader of the JSON can rely on the keys being there. Without advance, the
// function stops before the identity and measurement keys.
void show_modem_json(const ModemInfo& info, bool advance, Json& output) {
  int32_t state = info.modemState;
  auto sw = modem_state(state);
  std::string_view rat = field_text(info.rat);
  bool nsa = rat == "5G(NSA)";
  int32_t retries = info.unlockRetries;
  uint32_t slot = info.simSlot;
  output["modemState"] = sw ? sw->word : "Error";
  output["signalStrength"] = signal_json(info.signalStrength);
  output["lteSignalStrengthForNsa"] = nsa ? signal_json(info.lteSignalStrengthForNsa) : "NA";
  output["nrSignalStrengthForNsa"] = nsa ? signal_json(info.nrSignalStrengthForNsa) : "NA";
  output["rat"] = rat;
  output["operatorName"] = field_text(info.operatorName);
  output["imsi"] = field_text(info.imsi);
  output["apn"] = field_text(info.apn);
  output["unlockRetries"] = retries;
  output["simSlot"] = slot;
  if (!advance) return;
  output["iccid"] = field_text(info.iccid);
  output["cellId"] = field_text(info.cellId);
  output["tac"] = field_text(info.tac);
  output["modemVersion"] = field_text(info.modemVersion);
  output["modemName"] = field_text(info.modemName);
  output["imei"] = field_text(info.imei);
  // The ten measurements follow each other: UMTS, LTE, NR.
  int32_t m[10];
  // Copies 10 * 4 = 40 bytes starting at umtsRssi, so the order and type of these fields in
  // ModemInfo must match the slices below: 0-1 UMTS, 2-5 LTE, 6-9 NR. A field inserted between
  // them would shift the values of the keys after it.
  std::memcpy(m, reinterpret_cast<const char*>(&info) + offsetof(ModemInfo, umtsRssi), sizeof m);
  measurement_group(output, {"umtsRssi", "umtsEcIo"}, m);
  measurement_group(output, {"lteRsrp", "lteSinr", "lteRssi", "lteRsrq"}, m + 2);
  measurement_group(output, {"nrRsrp", "nrSinr", "nrRssi", "nrRsrq"}, m + 6);
}

void show_modem_text(const ModemInfo& info, bool advance) {
  int32_t state = info.modemState;
  auto sw = modem_state(state);
  std::string_view rat = field_text(info.rat);
  std::string text = separator();
  text += detail_line("Modem State", 2, sw ? coloured(sw->colour, sw->word) : fmt::format("error {}", state));
  text += separator();
  text += detail_line("Radio Access Tech", 1, rat);
  // Written now because show_signal_strength prints directly; holding the text back would put the
  // signal lines above the modem state.
  out(text);
  show_signal_strength("", "\t", info.signalStrength);
  if (rat == "5G(NSA)") {
    show_signal_strength(" 4G ", "", info.lteSignalStrengthForNsa);
    show_signal_strength(" 5G ", "", info.nrSignalStrengthForNsa);
  }
  int32_t retries = info.unlockRetries;
  uint32_t slot = info.simSlot;
  text = detail_line("Operator Name", 2, field_text(info.operatorName));
  text += detail_line("Unlock Retries", 2, fmt::format("SIM PIN({})", retries));
  text += detail_line("SIM Slot", 2, std::to_string(slot));
  text += detail_line("IMSI", 3, field_text(info.imsi));
  text += detail_line("APN", 3, field_text(info.apn));
  if (advance) {
    text += detail_line("ICCID", 3, field_text(info.iccid));
    int32_t umts_rssi = info.umtsRssi, umts_ecio = info.umtsEcIo;
    // The UMTS and LTE parts appear only when their first measurement is available, whereas the
    // JSON writer lists them regardless, as "NA" if need be.
    if (umts_rssi != QORL_MEASUREMENT_NA) {
      text += cell_line("Cell ID/LAC", info);
      text += detail_line("UMTS RSSI", 2, dbm(umts_rssi));
      text += detail_line("UMTS Ec/Io", 2, db(umts_ecio));
    }
    int32_t rsrp = info.lteRsrp, sinr = info.lteSinr, rssi = info.lteRssi, rsrq = info.lteRsrq;
    if (rsrp != QORL_MEASUREMENT_NA) {
      text += cell_line("Cell ID/TAC", info);
      text += detail_line("LTE RSRP", 2, dbm(rsrp));
      text += detail_line("LTE SINR", 2, db(sinr));
      text += detail_line("LTE RSSI", 2, dbm(rssi));
      text += detail_line("LTE RSRQ", 2, db(rsrq));
    }
    // The NR lines depend on the technology, not on a measurement marker. For "5G(NSA)" they come
    // without a cell line of their own; plain "5G" prints one first.
    if (rat == "5G(NSA)") text += nr_lines(info);
    if (rat == "5G") {
      text += cell_line("Cell ID/TAC", info);
      text += nr_lines(info);
    }
    text += detail_line("Modem Version", 2, field_text(info.modemVersion));
    text += detail_line("Modem Name", 2, field_text(info.modemName));
    text += detail_line("IMEI", 3, field_text(info.imei));
  }
  out(text);
}

// Ends the process unless the connection manager is stopped.
void require_stopped(std::string_view refusal) {
  // This function has to release the string with free, and s below is only a view into it, so the
  // free must come after the last use of s. The refusal paths skip it because they end the
  // process.
  char* state = qorl_control_get_state();
  if (state == nullptr) {
    out("Get QORL state failed\n");
    finish(1);
  }
  std::string_view s(state);
  if (!valid_utf8(s)) internal_failure("connection manager state is not valid UTF-8");
  if (s != "Stopped") {
    outf("{}\n", refusal);
    finish(1);
  }
  std::free(state);
}

// The wording for one GPS query, which lets the state and capability actions share one printer.
struct GpsReading {
  const char* key;         // JSON key
  std::string_view label;  // text label
  std::string_view yes;    // word for 1
  std::string_view no;     // word for 0
  std::string_view failed; // text line for any other value
};

// A GPS state or capability: 1, 0 or a failure; status 0 in every case.
void show_gps_reading(int value, bool json, const GpsReading& r) {
  // A value such as -1 gives "Failed" in JSON, but in text it replaces the whole line with
  // r.failed, without the label.
  std::string_view word = value == 1 ? r.yes : value == 0 ? r.no : "Failed";
  if (json) {
    write_json(Json{{r.key, std::string(word)}});
  } else if (value == 0 || value == 1) {
    outf("{} : {}\n", r.label, word);
  } else {
    outf("{}\n", r.failed);
  }
}

// missing_value ends the process, so the dereference is reached only with a value present.
std::string interface_argument(const CLI::App* sub) {
  std::optional<std::string> iface = arg(sub, "interface");
  if (!iface) missing_value("Please type in an interface name", sub);
  return *iface;
}

}  // namespace

// Without these markers, a measurement that the library leaves unwritten would stay 0 and be shown
// as a real reading of 0 dBm.
ModemInfo prepared_modem_info() {
  ModemInfo info{};
  info.umtsRssi = info.umtsEcIo = QORL_MEASUREMENT_NA;
  info.lteRsrp = info.lteSinr = info.lteRssi = info.lteRsrq = QORL_MEASUREMENT_NA;
  info.nrRsrp = info.nrSinr = info.nrRssi = info.nrRsrq = QORL_MEASUREMENT_NA;
  return info;
}

// The output object is touched only in JSON mode; text goes straight to stdout.
void show_modem_info(const ModemInfo& info, bool advance, bool json, Json& output) {
  if (json) {
    show_modem_json(info, advance, output);
  } else {
    show_modem_text(info, advance);
  }
}

// Prefix and separator together keep the colon at column 24 with 8-column tab stops: "Signal
// Strength" is 15 wide and needs two tabs, while " 4G Signal Strength" is 19 wide and needs one.
void show_signal_strength(std::string_view prefix, std::string_view sep, uint32_t level) {
  auto w = signal_level(level);
  if (!w) {
    outf("Signal Strength\t\t: error {}\n", level);
    return;
  }
  outf("{}Signal Strength\t{}: {}\n", prefix, sep, coloured(w->colour, w->word));
}

// Tries the PIN, then reads the remaining retries whether or not it was accepted, so the user sees
// how many are left. The exit status follows the unlock, except that a failed read ends with 1 in
// either case.
void run_unlock_pin(std::string_view interface_name, std::string_view pin) {
  require_stopped("Please use 'bv-connect-mgmt stop' command to stop QORL before unlock pin");
  bool unlocked;
  {
    CText iface(interface_name, "wrong interface name");
    CText p(pin, "wrong pin");
    int status = qorl_sim_unlock_pin(iface.c_str(), p.c_str());
    unlocked = status == 0;
    if (unlocked) {
      out("Unlock PIN success\n");
    } else {
      print_error_line(status);
    }
  }
  ModemInfo info = prepared_modem_info();
  CText iface(interface_name, "wrong interface name");
  if (qorl_get_modem_info(iface.c_str(), &info) != 0) {
    out("Read Unlock Retries Fail\n");
    finish(1);
  }
  int32_t retries = info.unlockRetries;
  outf("Remaining Unlock Retries: {}\n", retries);
  finish(unlocked ? 0 : 1);
}

// Starts the upgrade, then polls until the reported status is 1 or 2. A failed query does not stop
// the polling; it is remembered and makes the final exit status 1 even if later queries succeed.
void run_modem_upgrade(std::string_view interface_name, std::string_view path, bool force) {
  {
    CText iface(interface_name, "wrong interface name");
    CText p(path, "wrong path");
    int status = qorl_fwr_upgrade(iface.c_str(), p.c_str(), force ? 1 : 0);
    fail_on(status);
  }
  bool failed = false;
  for (;;) {
    // Zeroed afresh in each round, so a status from an earlier query cannot be taken for the
    // current one.
    ProgressInfo info{};
    CText iface(interface_name, "Wrong Interface Name");
    int status = qorl_query_upgrade_info(iface.c_str(), &info, QORL_PROGRESS_TEXT_SIZE);
    if (status != 0) {
      print_error_line(status);
      // Flushed so that the error shows at once even when stdout is buffered; the loop may go on
      // for a long time.
      std::fflush(stdout);
      failed = true;
    }
    // A failed query waits as long as a good one, so the loop never spins.
    pause_for(kUpgradePoll);
    int32_t progress = info.status;
    if (progress == 1 || progress == 2) finish(failed ? 1 : 0);
  }
}

void run_unlock_puk(const CLI::App* sub) {
  std::string iface = interface_argument(sub);
  // A missing argument and an empty one are treated alike. This check comes before the one on the
  // manager's state, so incomplete input is reported first.
  std::string puk = arg(sub, "puk").value_or("");
  std::string pin = arg(sub, "pin").value_or("");
  if (puk.empty() || pin.empty()) {
    out("Please type in both PUK and the new SIM PIN\n");
    finish(1);
  }
  require_stopped("Please use 'bv-connect-mgmt stop' command to stop QORL before unlock puk");
  CText i(iface, "wrong interface name");
  CText k(puk, "wrong puk");
  CText p(pin, "wrong pin");
  int status = qorl_sim_unlock_puk(i.c_str(), k.c_str(), p.c_str());
  // Returns only for status 0, so the success line cannot follow a refused PUK.
  fail_on(status);
  out("Unlock PUK success\n");
}

void run_gps(const CLI::App* sub) {
  constexpr std::string_view kAsk = "Please enter an interface name and specify an action: on, off, or get_state";
  // Looked up as "Interface", with a capital that interface_argument does not use. The option
  // called "on" further down holds whichever action was typed.
  std::optional<std::string> iface = arg(sub, "Interface");
  if (!iface) missing_value(kAsk, sub);
  std::optional<std::string> action = arg(sub, "on");
  if (!action) missing_value(kAsk, sub);
  bool json = has_flag(sub, "--json");
  CText name(*iface, "wrong interface name");

  // Actions are matched by substring. "off" does not contain "on", so the second search tells the
  // two apart, and "get_state" and "get_capability" contain neither, so they fall through to the
  // branches below. The JSON flag has no effect on this branch.
  if (action->find("on") != std::string::npos || action->find("off") != std::string::npos) {
    bool on = action->find("on") != std::string::npos;
    int status = qorl_gps_control(name.c_str(), on ? 1 : 0);
    fail_on(status);
    out(on ? "Turn GPS on success\n" : "Turn GPS off success\n");
    return;
  }
  if (action->find("get_state") != std::string::npos) {
    show_gps_reading(qorl_gps_get_state(name.c_str()), json,
                     {"gpsState", "GPS State", "Enabled", "Disabled", "Get GPS state failed"});
    return;
  }
  if (action->find("get_capability") != std::string::npos) {
    show_gps_reading(qorl_gps_get_capability(name.c_str()), json,
                     {"gpsCapability", "GPS Capability", "Support", "No Support", "Get GPS Capability failed"});
    return;
  }
  // Reached when the action contains none of the known words; prints the usage and exits with 1.
  usage_failure(sub);
}

}  // namespace bv_connect_mgmt
