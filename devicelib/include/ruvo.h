/*
 * ruvo: browsing and querying network-audio devices.
 *
 * The library finds network-audio devices, their multicast flows and the instances of
 * further DNS-SD service types on one IPv4 interface by mDNS/DNS-SD, and asks a device
 * over UDP for its sample rate, its channels, the subscriptions of its receive channels
 * and the source of the flow that feeds a receive channel.
 *
 * Handles and threads
 *   A context (ruvo_context) belongs to one network interface. It owns one mDNS browser:
 *   a UDP socket on port 5353 and one browse thread, running from the first successful
 *   ruvo_browse_start (or from opening a device by name) until the last browse handle is
 *   stopped or the context is destroyed. What the browser has resolved is kept for the
 *   context's whole life and is never aged out; a name announced but never resolved is
 *   forgotten after about half a minute of spaced queries.
 *   A browse handle (ruvo_browse) holds the snapshots that the list calls hand out.
 *   A device handle (ruvo_device_handle) names one device; it holds no socket, and every
 *   query opens its own, so one device handle may be used from several threads at once.
 *   Starting and stopping a context's browser are serialised inside the library. The list
 *   calls and ruvo_browse_wait may run on several threads at once on different browse
 *   handles; two calls on one browse handle must not overlap, since each replaces that
 *   handle's snapshot. Creating and destroying a context should still come from one place
 *   per context; every browse and device handle must be released before the context is
 *   destroyed.
 *
 * Results
 *   Every call that can fail returns an int: RUVO_OK (0) or one of the negative codes of
 *   enum ruvo_result. Outputs are written through pointers, and only on success unless a
 *   call says otherwise. No C++ exception ever leaves the library.
 *
 * Lists
 *   The list calls follow one convention: *count is first set to the total number of
 *   items; when out is NULL the call ends there with RUVO_OK (the caller learns the
 *   total); otherwise min(total, capacity) entries are written from the start of out and
 *   *count is set to that number.
 *
 * Texts
 *   Texts are the bytes as read from the network, NUL-terminated, in no particular
 *   encoding. Text pointers in list entries point into the browse handle's snapshot.
 *
 * Records
 *   The entry records below have fixed sizes and offsets on 64-bit platforms (pointers of
 *   8 bytes, integers in the machine's byte order). IPv4 addresses are stored as the four
 *   address bytes in network order, as in struct in_addr's s_addr.
 */
#ifndef RUVO_H
#define RUVO_H

#include <stddef.h>
#include <stdint.h>

#define RUVO_VERSION_MAJOR 1
#define RUVO_VERSION_MINOR 0
#define RUVO_VERSION_PATCH 0

#if defined(__GNUC__) || defined(__clang__)
#define RUVO_API __attribute__((visibility("default")))
#else
#define RUVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum ruvo_result {
  RUVO_OK = 0,
  RUVO_ERR_ARGUMENT = -1,  /* a required pointer is NULL or an argument is out of range */
  RUVO_ERR_CREATE = -2,    /* creating a context, browse handle or device handle failed */
  RUVO_ERR_NO_REPLY = -3,  /* the device did not answer */
  RUVO_ERR_BROWSER = -4,   /* the mDNS browser failed to start (socket or thread set-up) */
  RUVO_ERR_NOT_FOUND = -5, /* no such device or endpoint, or a receive-flow reply too short */
  RUVO_ERR_MALFORMED = -6, /* the reply was malformed or lacked the value asked for */
  RUVO_ERR_INTERNAL = -99  /* any other failure inside a call */
};

/* Opaque handles, created and released only through the functions below. */
typedef struct ruvo_context ruvo_context;
typedef struct ruvo_browse ruvo_browse;
typedef struct ruvo_device_handle ruvo_device_handle;

/* One published device (48 bytes). */
typedef struct ruvo_device_entry {
  const char* name;         /* the device's advertised name */
  const char* host;         /* the SRV target host */
  const char* manufacturer; /* TXT "mf", or empty */
  const char* model;        /* TXT "md" (or "model" when "md" is missing or empty), or empty */
  uint32_t ipv4;            /* network byte order */
  uint16_t arc_port;        /* the device query port (4440 when the SRV record gave 0) */
  uint16_t cmc_port;        /* the second service's port, 0 when none */
  uint64_t reserved;        /* written as 0 */
} ruvo_device_entry;

/* One published instance of a service type added with ruvo_context_add_service_type
 * (40 bytes). */
typedef struct ruvo_service_entry {
  const char* type;     /* the service type as added */
  const char* instance; /* the full instance name */
  const char* host;     /* empty until an SRV record arrived */
  uint32_t ipv4;        /* network byte order, 0 until the host's address is known */
  uint16_t port;        /* 0 until an SRV record arrived */
  uint16_t padding;     /* not written */
  /* The TXT pairs, each written as key "=" value and a NUL byte, in record order, followed
   * by one more NUL byte: walk NUL-terminated strings until an empty one. */
  const char* txt;
} ruvo_service_entry;

/* One channel of a device (72 bytes). */
typedef struct ruvo_channel_entry {
  uint16_t number;
  uint16_t zero;
  int32_t direction; /* the direction asked for: 0 transmit, any other value receive */
  char name[32];     /* at most 31 bytes, NUL-terminated, zero-filled */
  uint8_t reserved[32];
} ruvo_channel_entry;

/* One subscribed receive channel (116 bytes; arrays have a stride of 116). */
typedef struct ruvo_subscription_entry {
  uint16_t rx_channel;   /* receive channel number */
  char tx_channel[32];   /* subscribed transmit channel, at most 31 bytes, zero-filled */
  char tx_device[32];    /* device of that transmit channel, same rules */
  uint16_t status;       /* subscription status */
  char status_text[48];  /* the status as "0x%04X", zero-filled */
} ruvo_subscription_entry;

/* Where an audio flow comes from (32 bytes). */
typedef struct ruvo_audio_endpoint {
  uint32_t ipv4;          /* source or multicast address, network byte order */
  uint16_t port;
  uint16_t zero0;
  uint32_t kind;          /* 2 multicast (first address byte 224..239), else 1 */
  uint32_t sample_rate;   /* 0 when the endpoint came from a flow record */
  uint32_t bits;          /* 16, 24 or 32; 0 when the endpoint came from a flow record */
  uint16_t channel_count; /* the flow record's number of channels; 0 from a device reply */
  uint16_t zero1;
  uint64_t aux_value;     /* carried from the device's reply; 0 from a flow record */
} ruvo_audio_endpoint;

/* Writes the library's version into the given places; NULL pointers are passed over. */
RUVO_API void ruvo_get_version(int* major, int* minor, int* patch);

/* --- Contexts ---------------------------------------------------------------------- */

/* Creates a context: stopped browser, empty interface (any), no added service types.
 * RUVO_OK: *out holds the new context. RUVO_ERR_ARGUMENT: out is NULL.
 * RUVO_ERR_CREATE: creating failed; *out is left as it was. */
RUVO_API int ruvo_context_create(ruvo_context** out);

/* Stops the context's browser (joining its thread, closing its socket) and frees the
 * context with everything it learnt. Waits for calls still running on the context on
 * other threads. NULL is passed over. */
RUVO_API void ruvo_context_destroy(ruvo_context* ctx);

/* Sets the interface the browser uses: an interface name or a dotted IPv4 address; NULL
 * or "" means any. Takes effect at the next start of the browser; a running browser keeps
 * its socket. RUVO_OK; RUVO_ERR_ARGUMENT: ctx is NULL; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_context_set_interface(ruvo_context* ctx, const char* iface);

/* Adds a DNS-SD service type to browse for, a full name with its final dot as PTR records
 * carry it ("_ravenna_session._sub._rtsp._tcp.local."). An equal text is not added twice.
 * It is asked for from the next browse query on.
 * RUVO_OK; RUVO_ERR_ARGUMENT: ctx or type is NULL; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_context_add_service_type(ruvo_context* ctx, const char* type);

/* The system error number of the browser's last failed start; 0 after a successful start,
 * before any start, and for NULL. */
RUVO_API int ruvo_context_last_socket_error(ruvo_context* ctx);

/* --- Browsing ---------------------------------------------------------------------- */

/* Starts the context's browser with its interface (nothing to do when it already runs)
 * and makes a browse handle. Every browse handle counts: the browser stops with the last.
 * RUVO_OK: *out holds the handle. RUVO_ERR_ARGUMENT: ctx or out is NULL.
 * RUVO_ERR_BROWSER: the browser failed to start (ruvo_context_last_socket_error gives the
 * reason); the context stays usable. RUVO_ERR_CREATE: the handle could not be made. */
RUVO_API int ruvo_browse_start(ruvo_context* ctx, ruvo_browse** out);

/* Frees a browse handle; when it was the context's last, the browser stops (what it learnt
 * is kept). Text pointers handed out from the handle become invalid. NULL is passed over. */
RUVO_API void ruvo_browse_stop(ruvo_browse* b);

/* Waits until at least min_devices devices are published or timeout_ms milliseconds have
 * passed; with min_devices 0 it waits the whole time. RUVO_OK whether or not the count was
 * reached; RUVO_ERR_ARGUMENT: b is NULL; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_browse_wait(ruvo_browse* b, size_t min_devices, uint32_t timeout_ms);

/* Lists the published devices, ordered by device key (the lower-cased name), after the
 * list convention. The texts stay valid until the next ruvo_browse_list on this handle or
 * ruvo_browse_stop. RUVO_OK; RUVO_ERR_ARGUMENT: b or count is NULL; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_browse_list(ruvo_browse* b, ruvo_device_entry* out, size_t capacity, size_t* count);

/* Lists the published instances of exactly the given added service type, ordered by
 * instance name, after the list convention. The texts and TXT blocks stay valid until the
 * next ruvo_browse_list_services on this handle or ruvo_browse_stop.
 * RUVO_OK; RUVO_ERR_ARGUMENT: b, type or count is NULL; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_browse_list_services(ruvo_browse* b, const char* type, ruvo_service_entry* out,
                                       size_t capacity, size_t* count);

/* --- Devices ----------------------------------------------------------------------- */

/* Opens a device by dotted IPv4 address ("%u.%u.%u.%u": leading blanks allowed, anything
 * after the fourth number ignored; query port 4440; nothing is sent) or by its advertised
 * name (case-insensitive; starts the context's browser without counting it as a browse
 * handle and looks for up to 4 s).
 * RUVO_OK: *out holds the handle. RUVO_ERR_ARGUMENT: a pointer is NULL or an address
 * number is above 255. RUVO_ERR_BROWSER: the browser failed to start. RUVO_ERR_NOT_FOUND:
 * no device of that name within 4 s. RUVO_ERR_CREATE: any other failure. */
RUVO_API int ruvo_device_open(ruvo_context* ctx, const char* address_or_name, ruvo_device_handle** out);

/* Frees a device handle; NULL is passed over. */
RUVO_API void ruvo_device_close(ruvo_device_handle* h);

/* Asks the device for its sample rate. Each query waits up to 1.5 s for the device.
 * RUVO_OK: *rate holds it. RUVO_ERR_ARGUMENT: a pointer is NULL. RUVO_ERR_NO_REPLY.
 * RUVO_ERR_MALFORMED: the reply could not be read or gave no rate. RUVO_ERR_INTERNAL.
 * *rate is written only on success. */
RUVO_API int ruvo_device_get_sample_rate(ruvo_device_handle* h, int32_t* rate);

/* Lists the device's transmit (direction 0) or receive (any other direction) channels, at
 * most 512, asking page after page; a page that fails after the first ends the list
 * without error. Entries are written only once every page is in (list convention).
 * RUVO_OK; RUVO_ERR_ARGUMENT: h or count is NULL; RUVO_ERR_NO_REPLY or RUVO_ERR_MALFORMED
 * from the channel-count query; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_device_list_channels(ruvo_device_handle* h, int direction, ruvo_channel_entry* out,
                                       size_t capacity, size_t* count);

/* Lists the receive channels that are subscribed to a transmit channel (list convention),
 * paging as ruvo_device_list_channels does.
 * RUVO_OK; RUVO_ERR_ARGUMENT: h or count is NULL; RUVO_ERR_NO_REPLY or RUVO_ERR_MALFORMED
 * from the channel-count query; RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_device_list_subscriptions(ruvo_device_handle* h, ruvo_subscription_entry* out,
                                            size_t capacity, size_t* count);

/* Asks the device where the flow feeding one receive channel comes from.
 * RUVO_OK: *out is zeroed and filled. RUVO_ERR_ARGUMENT: a pointer is NULL or rx_channel
 * is 0. RUVO_ERR_NO_REPLY. RUVO_ERR_NOT_FOUND: the reply was shorter than 116 bytes.
 * RUVO_ERR_MALFORMED. RUVO_ERR_INTERNAL. *out is left as it was on failure. */
RUVO_API int ruvo_device_get_rx_flow_endpoint(ruvo_device_handle* h, int rx_channel, ruvo_audio_endpoint* out);

/* Finds the network endpoint of a named transmit channel of a device: first in the
 * device's published flows, else by asking every published device which of its receive
 * channels is subscribed to it and where that flow comes from. Starts the context's
 * browser (not counted) and waits up to 2.5 s for a first device. Gives up asking after
 * 10 s in all (an exchange with a receiver that matched may still take its 1.5 s).
 * RUVO_OK: *out is filled. RUVO_ERR_ARGUMENT: a pointer is NULL. RUVO_ERR_NOT_FOUND:
 * nothing matched. The codes of ruvo_device_get_rx_flow_endpoint when a receiver matched.
 * RUVO_ERR_INTERNAL. */
RUVO_API int ruvo_resolve_audio_endpoint(ruvo_context* ctx, const char* device, const char* tx_channel,
                                         ruvo_audio_endpoint* out);

#ifdef __cplusplus
}
#endif

#endif /* RUVO_H */
