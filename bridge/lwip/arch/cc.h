#ifndef VEXALO_LWIP_ARCH_CC_H
#define VEXALO_LWIP_ARCH_CC_H

/* lwIP on Linux, x86_64 and other little- or big-endian hosts with the C
 * library's fixed-width types (lwIP's defaults). */

#include <stdio.h>
#include <stdlib.h>
#include <endian.h>

#if __BYTE_ORDER == __LITTLE_ENDIAN
#define BYTE_ORDER LITTLE_ENDIAN
#else
#define BYTE_ORDER BIG_ENDIAN
#endif

#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwIP assertion: %s (%s:%d)\n", x, __FILE__, __LINE__); abort(); } while (0)

#define LWIP_RAND() ((u32_t)random())

#endif
