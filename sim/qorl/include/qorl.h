/*
 * Client library of the QORL connection manager (libqorl.so.0).
 *
 * Every function taking an interface name expects a NUL-terminated text.
 * An int result is a status: 0 for success, any other value is a code
 * whose text qorl_get_error_message() gives.
 *
 * Records are allocated and zero-filled by the caller, byte-packed (a
 * 32-bit integer may start at an odd offset), little-endian, with
 * fixed-size NUL-terminated text fields.
 */
#ifndef QORL_H
#define QORL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QORL_ASSERT(cond, msg) static_assert(cond, msg)
#else
/* _Static_assert is the C11 keyword, usable here without including assert.h, where C++ has
   static_assert instead. */
#define QORL_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Removes the padding between members and lowers the record's alignment to one byte. Read a member
   through the record or copy it out with memcpy: a uint32_t pointer to NetworkInfo.wanPriority, at
   offset 1, would be misaligned. */
#define QORL_PACKED __attribute__((packed))

/* Text capacity of ProgressInfo.text. */
#define QORL_PROGRESS_TEXT_SIZE 512

/* Value of a ModemInfo measurement that the modem does not report. */
#define QORL_MEASUREMENT_NA (-32768)

/* One interface of qorl_interface_get_all_list(). */
typedef struct QORL_PACKED InterfaceEntry {
  /* Capacities include the closing NUL, so 64 bytes hold a name of at most 63 characters. */
  char interfaceName[64];
  char deviceName[16];
  char deviceType[16];
  char networkType[16];
} InterfaceEntry;

/* One access point of qorl_get_wifi_aplist(). */
typedef struct QORL_PACKED AccessPointEntry {
  char ssid[40];
  char bssid[32];
  /* Twice the capacity of WifiInfo.secureMode: a 20-character mode fits here but not there. */
  char secureMode[32];
  uint32_t signal;
  char frequencyBand[16];
  int32_t rssi;
} AccessPointEntry;

/* Progress of a diagnosis or a firmware upgrade. */
typedef struct QORL_PACKED ProgressInfo {
  int32_t status;
  char text[QORL_PROGRESS_TEXT_SIZE];
} ProgressInfo;

/* Byte counters of one interface. */
typedef struct QORL_PACKED DataUsage {
  /* 64 bits, since a 32-bit byte counter would wrap after 4 GiB. */
  uint64_t tx;
  uint64_t rx;
} DataUsage;

/* Configuration of an interface, filled by qorl_get_network_info(). The one-byte flag in front
   puts every later member at an offset that plain alignment would not give: without packing,
   wanPriority would move from 1 to 4 and the record would grow from 445 to 448 bytes. */
typedef struct QORL_PACKED NetworkInfo {
  uint8_t enabledManaged;
  uint32_t wanPriority;
  char interfaceName[64];
  char deviceType[16];
  char deviceName[16];
  char networkIfname[16];
  char networkType[16];
  char ipMethod[16];
  char ipv4Method[16];
  char ipv6Method[16];
  /* Much larger than one address, which takes 17 characters as colon-separated hex; take the size
     from the record, not from the usual length. */
  char macAddress[264];
} NetworkInfo;

/* Current addresses and connection state, as qorl_get_network_status() fills them. Five IPv4 texts
   of 16 bytes and five IPv6 texts of 64 follow the flag, so connectionStatus lands at 1 + 80 + 320
   = 401. */
typedef struct QORL_PACKED NetworkStatus {
  uint8_t defaultRoute;
  char ipv4Address[16];
  char ipv4Netmask[16];
  char ipv4Gateway[16];
  char ipv4PrimaryDNS[16];
  char ipv4SecondaryDNS[16];
  char ipv6Address[64];
  char ipv6Netmask[64];
  char ipv6Gateway[64];
  char ipv6PrimaryDNS[64];
  char ipv6SecondaryDNS[64];
  int32_t connectionStatus;
  char profile[16];
} NetworkStatus;

/* Details of a Wi-Fi interface, filled by qorl_get_wifi_info(). Several fields share their names
   with AccessPointEntry but not their capacity, order or type, so convert between the two member
   by member and with bounds. */
typedef struct QORL_PACKED WifiInfo {
  char bssid[48];
  char frequencyBand[16];
  char operationMode[16];
  char ssid[40];
  char secureMode[16];
  /* Text, where the access point list has a number; it must be parsed before the two are compared. */
  char signal[16];
  uint32_t channel;
  /* Counts towards the 157 bytes; dropping it would make the caller's buffer one byte shorter than
     the library's record. */
  uint8_t reserved;
} WifiInfo;

/* Link state of a wired interface, filled by qorl_get_ethernet_info(). linkSpeed sits at offset 1,
   directly behind a flag; with normal alignment the record would take 28 bytes instead of 23. */
typedef struct QORL_PACKED EthernetInfo {
  uint8_t linkDetected;
  uint32_t linkSpeed;
  uint8_t linkAutoneg;
  char duplex[16];
  uint8_t dhcpServer;
} EthernetInfo;

/* Identity, state and radio measurements of a modem, filled by qorl_get_modem_info(). Every
   integer happens to lie at a multiple of four from the start, but the packed record itself may
   begin at any address, so the integers can still be unaligned in memory. */
typedef struct QORL_PACKED ModemInfo {
  char cellId[16];
  char imei[16];
  char rat[16];
  char operatorName[32];
  char iccid[32];
  char imsi[16];
  char apn[32];
  char tac[16];
  int32_t unlockRetries;
  /* Unsigned, so it cannot hold the negative QORL_MEASUREMENT_NA; the signed values from umtsRssi
     on can. */
  uint32_t signalStrength;
  uint32_t lteSignalStrengthForNsa;
  uint32_t nrSignalStrengthForNsa;
  uint32_t simSlot;
  int32_t modemState;
  char modemName[64];
  char modemVersion[64];
  /* Compare each measurement with QORL_MEASUREMENT_NA before use. Zero does not mean absent: an
     lteSinr of 0 is an ordinary value, and -32768 is the one that says the modem gave none. */
  int32_t umtsRssi;
  int32_t umtsEcIo;
  int32_t lteRsrp;
  int32_t lteSinr;
  int32_t lteRssi;
  int32_t lteRsrq;
  /* The NR values repeat the order of the LTE ones: Rsrp, Sinr, Rssi, Rsrq. */
  int32_t nrRsrp;
  int32_t nrSinr;
  int32_t nrRssi;
  int32_t nrRsrq;
} ModemInfo;

/* Called by the library, on a thread of its own, for every property change
 * of a subscribed interface: interface name, property name, new value. */
typedef int32_t (*PropertyChangedCallback)(const char* interface_name, const char* property_name,
                                           const char* property_value);

/* Manager control. */
int qorl_control_start(void);
int qorl_control_stop(void);
int qorl_control_reload(int in_memory);
int qorl_control_reset_factory(void);
int qorl_control_reset_interface_factory(const char* iface);
/* State text ("Stopped" when stopped), freed by the caller with free(); NULL on failure. */
char* qorl_control_get_state(void);
/* Message for a status; owned by the library. */
const char* qorl_get_error_message(int status);

/* Lists: on status 0 an array of *count records that the caller may free(). */
int qorl_interface_get_all_list(int32_t* count, InterfaceEntry** list);
/* The texts lie inside the records, so a single free() of *list releases everything. Use count and
   list only after a status of 0. */
int qorl_get_wifi_aplist(const char* iface, int32_t* count, AccessPointEntry** list);
int qorl_wifi_rescan(const char* iface);

/* Diagnosis and firmware upgrade. */
int qorl_diagnosis_init(const char* iface);
/* info->text has QORL_PROGRESS_TEXT_SIZE bytes, so text_capacity must not be larger than 512. The
   return value tells whether the query worked, and info->status how the diagnosis stands. */
int qorl_query_diagnosis_info(const char* iface, ProgressInfo* info, int text_capacity);
int qorl_fwr_upgrade(const char* iface, const char* path, int force);
int qorl_query_upgrade_info(const char* iface, ProgressInfo* info, int text_capacity);

/* Data usage. */
int qorl_datausage_reset(const char* iface);
int qorl_datausage_get_iface_total(const char* iface, DataUsage* usage);
int qorl_datausage_get_iface_from(const char* iface, const char* since, DataUsage* usage);
int qorl_datausage_get_iface_period(const char* iface, const char* since, const char* to, DataUsage* usage);

/* SIM. */
int qorl_sim_unlock_puk(const char* iface, const char* puk, const char* new_pin);
/* A SIM counts wrong PINs and blocks the PIN when the tries run out; after that the PUK is needed,
   so do not repeat a refused PIN in a loop. */
int qorl_sim_unlock_pin(const char* iface, const char* pin);

/* GPS: control returns a status; state and capability return 1 (enabled /
 * supported), 0 (disabled / not supported) or another value on failure. */
int qorl_gps_control(const char* iface, int on);
/* Breaks the usual rule that 0 is success: 0 means off and 1 means on, so neither belongs in
   qorl_get_error_message(). */
int qorl_gps_get_state(const char* iface);
int qorl_gps_get_capability(const char* iface);

/* Time synchronisation method, with the interface or "". */
int qorl_timesync(const char* method, const char* iface);

/* In-memory configuration. */
int qorl_dyn_conf_mod(const char* conf, const char* group, const char* key, const char* value);
int qorl_dyn_conf_update_profile_list(const char* iface, const char* action, const char* profile_id);
/* Writes the listing to standard output (1 = JSON). */
int qorl_dyn_conf_list(const char* conf, int json);
int qorl_dyn_conf_save(void);

/* Interface information; *value is a text the caller frees with free(). */
int qorl_network_get_property(const char* iface, const char* name, char** value);
/* The five calls from here on write into a record owned by the caller, so nothing is freed
   afterwards. Clear a record again before reusing it, as the caller has to supply it zero-filled. */
int qorl_get_network_info(const char* iface, NetworkInfo* info);
int qorl_get_network_status(const char* iface, NetworkStatus* status);
int qorl_get_wifi_info(const char* iface, WifiInfo* info);
int qorl_get_modem_info(const char* iface, ModemInfo* info);
int qorl_get_ethernet_info(const char* iface, EthernetInfo* info);

/* Property-change events. */
void* qorl_init_property_changed_event_context(void);
/* The context made by the init call ties the subscriptions to the listener started below. The
   callback runs on a thread of the library, so data it shares with the caller needs locking. */
int qorl_subscribe_properties_changed_interface(const char* iface, void* context, PropertyChangedCallback callback);
int qorl_start_listen_subscribe_properties_changed_event(void* context);

/* Layouts checked at compile time. */
QORL_ASSERT(sizeof(InterfaceEntry) == 112, "InterfaceEntry size");
/* The size alone would not notice two swapped fields of equal length, such as deviceName and
   deviceType, so each offset is checked too. */
QORL_ASSERT(offsetof(InterfaceEntry, interfaceName) == 0, "InterfaceEntry.interfaceName");
QORL_ASSERT(offsetof(InterfaceEntry, deviceName) == 64, "InterfaceEntry.deviceName");
QORL_ASSERT(offsetof(InterfaceEntry, deviceType) == 80, "InterfaceEntry.deviceType");
QORL_ASSERT(offsetof(InterfaceEntry, networkType) == 96, "InterfaceEntry.networkType");

/* 128 is also the size with normal alignment, because the integers at 104 and 124 already lie at
   multiples of four. */
QORL_ASSERT(sizeof(AccessPointEntry) == 128, "AccessPointEntry size");
QORL_ASSERT(offsetof(AccessPointEntry, ssid) == 0, "AccessPointEntry.ssid");
QORL_ASSERT(offsetof(AccessPointEntry, bssid) == 40, "AccessPointEntry.bssid");
QORL_ASSERT(offsetof(AccessPointEntry, secureMode) == 72, "AccessPointEntry.secureMode");
QORL_ASSERT(offsetof(AccessPointEntry, signal) == 104, "AccessPointEntry.signal");
QORL_ASSERT(offsetof(AccessPointEntry, frequencyBand) == 108, "AccessPointEntry.frequencyBand");
QORL_ASSERT(offsetof(AccessPointEntry, rssi) == 124, "AccessPointEntry.rssi");

QORL_ASSERT(sizeof(ProgressInfo) == 516, "ProgressInfo size");
QORL_ASSERT(offsetof(ProgressInfo, status) == 0, "ProgressInfo.status");
QORL_ASSERT(offsetof(ProgressInfo, text) == 4, "ProgressInfo.text");

QORL_ASSERT(sizeof(DataUsage) == 16, "DataUsage size");
QORL_ASSERT(offsetof(DataUsage, tx) == 0, "DataUsage.tx");
QORL_ASSERT(offsetof(DataUsage, rx) == 8, "DataUsage.rx");

QORL_ASSERT(sizeof(NetworkInfo) == 445, "NetworkInfo size");
QORL_ASSERT(offsetof(NetworkInfo, enabledManaged) == 0, "NetworkInfo.enabledManaged");
QORL_ASSERT(offsetof(NetworkInfo, wanPriority) == 1, "NetworkInfo.wanPriority");
QORL_ASSERT(offsetof(NetworkInfo, interfaceName) == 5, "NetworkInfo.interfaceName");
QORL_ASSERT(offsetof(NetworkInfo, deviceType) == 69, "NetworkInfo.deviceType");
QORL_ASSERT(offsetof(NetworkInfo, deviceName) == 85, "NetworkInfo.deviceName");
QORL_ASSERT(offsetof(NetworkInfo, networkIfname) == 101, "NetworkInfo.networkIfname");
QORL_ASSERT(offsetof(NetworkInfo, networkType) == 117, "NetworkInfo.networkType");
QORL_ASSERT(offsetof(NetworkInfo, ipMethod) == 133, "NetworkInfo.ipMethod");
QORL_ASSERT(offsetof(NetworkInfo, ipv4Method) == 149, "NetworkInfo.ipv4Method");
QORL_ASSERT(offsetof(NetworkInfo, ipv6Method) == 165, "NetworkInfo.ipv6Method");
QORL_ASSERT(offsetof(NetworkInfo, macAddress) == 181, "NetworkInfo.macAddress");

QORL_ASSERT(sizeof(NetworkStatus) == 421, "NetworkStatus size");
QORL_ASSERT(offsetof(NetworkStatus, defaultRoute) == 0, "NetworkStatus.defaultRoute");
QORL_ASSERT(offsetof(NetworkStatus, ipv4Address) == 1, "NetworkStatus.ipv4Address");
QORL_ASSERT(offsetof(NetworkStatus, ipv4Netmask) == 17, "NetworkStatus.ipv4Netmask");
QORL_ASSERT(offsetof(NetworkStatus, ipv4Gateway) == 33, "NetworkStatus.ipv4Gateway");
QORL_ASSERT(offsetof(NetworkStatus, ipv4PrimaryDNS) == 49, "NetworkStatus.ipv4PrimaryDNS");
QORL_ASSERT(offsetof(NetworkStatus, ipv4SecondaryDNS) == 65, "NetworkStatus.ipv4SecondaryDNS");
QORL_ASSERT(offsetof(NetworkStatus, ipv6Address) == 81, "NetworkStatus.ipv6Address");
QORL_ASSERT(offsetof(NetworkStatus, ipv6Netmask) == 145, "NetworkStatus.ipv6Netmask");
QORL_ASSERT(offsetof(NetworkStatus, ipv6Gateway) == 209, "NetworkStatus.ipv6Gateway");
QORL_ASSERT(offsetof(NetworkStatus, ipv6PrimaryDNS) == 273, "NetworkStatus.ipv6PrimaryDNS");
QORL_ASSERT(offsetof(NetworkStatus, ipv6SecondaryDNS) == 337, "NetworkStatus.ipv6SecondaryDNS");
QORL_ASSERT(offsetof(NetworkStatus, connectionStatus) == 401, "NetworkStatus.connectionStatus");
QORL_ASSERT(offsetof(NetworkStatus, profile) == 405, "NetworkStatus.profile");

QORL_ASSERT(sizeof(WifiInfo) == 157, "WifiInfo size");
QORL_ASSERT(offsetof(WifiInfo, bssid) == 0, "WifiInfo.bssid");
QORL_ASSERT(offsetof(WifiInfo, frequencyBand) == 48, "WifiInfo.frequencyBand");
QORL_ASSERT(offsetof(WifiInfo, operationMode) == 64, "WifiInfo.operationMode");
QORL_ASSERT(offsetof(WifiInfo, ssid) == 80, "WifiInfo.ssid");
QORL_ASSERT(offsetof(WifiInfo, secureMode) == 120, "WifiInfo.secureMode");
QORL_ASSERT(offsetof(WifiInfo, signal) == 136, "WifiInfo.signal");
QORL_ASSERT(offsetof(WifiInfo, channel) == 152, "WifiInfo.channel");
QORL_ASSERT(offsetof(WifiInfo, reserved) == 156, "WifiInfo.reserved");

QORL_ASSERT(sizeof(EthernetInfo) == 23, "EthernetInfo size");
QORL_ASSERT(offsetof(EthernetInfo, linkDetected) == 0, "EthernetInfo.linkDetected");
QORL_ASSERT(offsetof(EthernetInfo, linkSpeed) == 1, "EthernetInfo.linkSpeed");
QORL_ASSERT(offsetof(EthernetInfo, linkAutoneg) == 5, "EthernetInfo.linkAutoneg");
QORL_ASSERT(offsetof(EthernetInfo, duplex) == 6, "EthernetInfo.duplex");
QORL_ASSERT(offsetof(EthernetInfo, dhcpServer) == 22, "EthernetInfo.dhcpServer");

/* Eight leading texts, six integers, two texts of 64 and ten measurements: 176 + 24 + 128 + 40 =
   368. */
QORL_ASSERT(sizeof(ModemInfo) == 368, "ModemInfo size");
QORL_ASSERT(offsetof(ModemInfo, cellId) == 0, "ModemInfo.cellId");
QORL_ASSERT(offsetof(ModemInfo, imei) == 16, "ModemInfo.imei");
QORL_ASSERT(offsetof(ModemInfo, rat) == 32, "ModemInfo.rat");
QORL_ASSERT(offsetof(ModemInfo, operatorName) == 48, "ModemInfo.operatorName");
QORL_ASSERT(offsetof(ModemInfo, iccid) == 80, "ModemInfo.iccid");
QORL_ASSERT(offsetof(ModemInfo, imsi) == 112, "ModemInfo.imsi");
QORL_ASSERT(offsetof(ModemInfo, apn) == 128, "ModemInfo.apn");
QORL_ASSERT(offsetof(ModemInfo, tac) == 160, "ModemInfo.tac");
QORL_ASSERT(offsetof(ModemInfo, unlockRetries) == 176, "ModemInfo.unlockRetries");
QORL_ASSERT(offsetof(ModemInfo, signalStrength) == 180, "ModemInfo.signalStrength");
QORL_ASSERT(offsetof(ModemInfo, lteSignalStrengthForNsa) == 184, "ModemInfo.lteSignalStrengthForNsa");
QORL_ASSERT(offsetof(ModemInfo, nrSignalStrengthForNsa) == 188, "ModemInfo.nrSignalStrengthForNsa");
QORL_ASSERT(offsetof(ModemInfo, simSlot) == 192, "ModemInfo.simSlot");
QORL_ASSERT(offsetof(ModemInfo, modemState) == 196, "ModemInfo.modemState");
QORL_ASSERT(offsetof(ModemInfo, modemName) == 200, "ModemInfo.modemName");
QORL_ASSERT(offsetof(ModemInfo, modemVersion) == 264, "ModemInfo.modemVersion");
QORL_ASSERT(offsetof(ModemInfo, umtsRssi) == 328, "ModemInfo.umtsRssi");
QORL_ASSERT(offsetof(ModemInfo, umtsEcIo) == 332, "ModemInfo.umtsEcIo");
QORL_ASSERT(offsetof(ModemInfo, lteRsrp) == 336, "ModemInfo.lteRsrp");
QORL_ASSERT(offsetof(ModemInfo, lteSinr) == 340, "ModemInfo.lteSinr");
QORL_ASSERT(offsetof(ModemInfo, lteRssi) == 344, "ModemInfo.lteRssi");
QORL_ASSERT(offsetof(ModemInfo, lteRsrq) == 348, "ModemInfo.lteRsrq");
QORL_ASSERT(offsetof(ModemInfo, nrRsrp) == 352, "ModemInfo.nrRsrp");
QORL_ASSERT(offsetof(ModemInfo, nrSinr) == 356, "ModemInfo.nrSinr");
QORL_ASSERT(offsetof(ModemInfo, nrRssi) == 360, "ModemInfo.nrRssi");
QORL_ASSERT(offsetof(ModemInfo, nrRsrq) == 364, "ModemInfo.nrRsrq");

#ifdef __cplusplus
}
#endif

#endif /* QORL_H */
