#ifndef VEXALO_LWIPOPTS_H
#define VEXALO_LWIPOPTS_H

/* lwIP for the packet bridge: raw API, no operating system, one thread,
 * IPv4 with reassembly, ICMP and TCP. UDP never reaches the stack (the
 * bridge relays it itself); a UDP packet addressed to the stack is answered
 * with ICMP protocol-unreachable. IPv6 packets are freed before input. */

#define NO_SYS                      1
#define LWIP_TIMERS                 0   /* the bridge's own 250 ms timer drives TCP */
#define SYS_LIGHTWEIGHT_PROT        0
#define LWIP_NETCONN                0
#define LWIP_SOCKET                 0
#define LWIP_IPV4                   1
#define LWIP_IPV6                   0
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_ICMP                   1
#define LWIP_RAW                    0
#define LWIP_UDP                    0
#define LWIP_TCP                    1
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define LWIP_IGMP                   0
#define LWIP_DNS                    0
#define LWIP_STATS                  0
#define LWIP_NETIF_LOOPBACK         0
#define LWIP_HAVE_LOOPIF            0
#define IP_FORWARD                  0
#define IP_REASSEMBLY               1
#define IP_FRAG                     0   /* outbound packets never exceed the device MTU */
#define IP_DEFAULT_TTL              64

/* TCP as the bridge expects it: each flow's client buffer equals the window.
 * The window and the send buffer are the largest that need no window
 * scaling: with a smaller window a single flow waits for the bridge's
 * acknowledgements after every few segments and its speed follows the
 * bridge's turn-around time instead of its processing rate. */
#define TCP_MSS                     1460
#define TCP_WND                     (44 * TCP_MSS)   /* 64240 */
#define TCP_SND_BUF                 0xFFFF
#define TCP_SND_QUEUELEN            ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_TTL                     255
#define TCP_LISTEN_BACKLOG          1
#define TCP_DEFAULT_LISTEN_BACKLOG  255
#define TCP_QUEUE_OOSEQ             1
#define TCP_OOSEQ_MAX_PBUFS         4             /* per connection: the pool is shared */
#define LWIP_TCP_KEEPALIVE          0
/* TIME_WAIT lasts 2 x MSL. The peer is an application on the same machine,
 * so stray old segments cannot linger long; 2 s keeps the number of
 * TIME_WAIT connections small even at thousands of connections a second
 * (lwIP also recycles the oldest TIME_WAIT connection when the pool is
 * empty). */
#define TCP_MSL                     2000UL

/* Memory: everything below is a fixed pool; these are all the sizes.
 *
 * Connections: the bridge keeps no limit of its own on TCP flows, so the
 * connection pool is the limit. 2048 connections (about 200 bytes each)
 * cover a busy desktop with room for TIME_WAIT.
 * Segments: every queued outbound segment and every out-of-order inbound
 * one takes a segment record; a full 64 KiB send buffer takes 45, so 16384
 * let a few hundred flows have full send buffers at once (the records are
 * initialised at start, so their pool is resident).
 * Inbound packets: every packet read from the device is copied into pool
 * buffers of 1536 bytes (one per packet at MTU 1500) and, in order, leaves
 * them at once for the flow's client buffer; 1024 of them hold the
 * out-of-order queues (4 per connection) and reassembly with room to spare.
 * Outbound data: tcp_write copies into the heap (MEM_SIZE); 64 MiB holds
 * the full 64 KiB send buffer of 1024 flows. The arrays are in BSS and only
 * touched pages take memory. */
#define MEMP_NUM_TCP_PCB            2048
#define MEMP_NUM_TCP_PCB_LISTEN     2
#define MEMP_NUM_TCP_SEG            16384
#define MEMP_NUM_REASSDATA          32
#define IP_REASS_MAX_PBUFS          128
#define PBUF_POOL_SIZE              1024
#define PBUF_POOL_BUFSIZE           1536
#define MEMP_NUM_PBUF               64
#define MEM_SIZE                    (64 * 1024 * 1024)
#define MEM_ALIGNMENT               8
#define MEMP_OVERFLOW_CHECK         0
#define MEMP_SANITY_CHECK           0

#define LWIP_CHECKSUM_ON_COPY       0
/* The bridge turns the stack's TCP checksums off where the TUN device
 * completes them (bridge/tun/embeddedstack.cpp). */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
/* Every byte the bridge moves is summed by the stack once: its own fast sum
 * (bridge/tun/inetchecksum.h) in place of lwIP's two bytes at a time. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned short vexalo_lwip_checksum(const void *data, int length);
#ifdef __cplusplus
}
#endif
#define LWIP_CHKSUM                 vexalo_lwip_checksum
#define CHECKSUM_CHECK_IP           1
#define CHECKSUM_CHECK_TCP          1
#define CHECKSUM_CHECK_ICMP         1

/* The C library provides htons() and friends; lwIP keeps its own lwip_htons(). */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#define LWIP_NETIF_STATUS_CALLBACK  0
#define LWIP_NETIF_LINK_CALLBACK    0
#define LWIP_SINGLE_NETIF           0

#endif
