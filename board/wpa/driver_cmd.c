/*
 * Private commands of the WLAN chip's driver for the nl80211 driver: the
 * Wi-Fi Direct element buffers, notice of absence and power save settings
 * that the stock kernel interface does not carry.  The commands are always
 * built; the nl80211 driver uses them when the project's PRINTSRV_DRIVER_CMD
 * switch is on (CMake's PRINTSRV_SUPPLICANT_DRIVER_CMD).
 *
 * A command travels in one buffer with its reply through the private ioctl
 * SIOCDEVPRIVATE + 1 on the interface, whose data is {buffer, used length,
 * total length}.  More than four failures in a row report
 * "CTRL-EVENT-DRIVER-STATE HANGED" and the count starts again; a success
 * resets it.  The ioctl is a seam that the unit tests replace.
 */

#include "includes.h"

#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include "common.h"

#ifdef PRINTSRV_DRIVER_CMD
#include "driver_nl80211.h"
#endif

/* What the chip's driver reads from ifr_data. */
struct printsrv_priv_cmd {
	char *buf;
	int used_len;
	int total_len;
};

typedef int (*printsrv_ioctl_fn)(int sock, unsigned long request, void *arg);
typedef void (*printsrv_hanged_fn)(void *ctx);

void printsrv_driver_cmd_set_ioctl(printsrv_ioctl_fn fn);
int printsrv_driver_cmd_send(int sock, const char *ifname, char *buf,
			     size_t size, printsrv_hanged_fn hanged, void *ctx);
int printsrv_driver_set_ies(int sock, const char *ifname,
			    const u8 *const ies[3], const size_t lens[3],
			    printsrv_hanged_fn hanged, void *ctx);
int printsrv_driver_set_noa(int sock, const char *ifname, int count,
			    int start, int duration, printsrv_hanged_fn hanged,
			    void *ctx);
int printsrv_driver_set_ps(int sock, const char *ifname, int legacy_ps,
			   int opp_ps, int ctwindow, printsrv_hanged_fn hanged,
			   void *ctx);

#define PRINTSRV_SHORT_CMD_SIZE 248

static int plain_ioctl(int sock, unsigned long request, void *arg)
{
	return ioctl(sock, request, arg);
}

static printsrv_ioctl_fn driver_ioctl = plain_ioctl;
static int failures;


void printsrv_driver_cmd_set_ioctl(printsrv_ioctl_fn fn)
{
	driver_ioctl = fn ? fn : plain_ioctl;
	failures = 0;
}


int printsrv_driver_cmd_send(int sock, const char *ifname, char *buf,
			     size_t size, printsrv_hanged_fn hanged, void *ctx)
{
	struct ifreq ifr;
	struct printsrv_priv_cmd cmd;
	int ret;

	if (size > INT_MAX)
		return -1;
	os_memset(&ifr, 0, sizeof(ifr));
	os_strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
	cmd.buf = buf;
	cmd.used_len = (int) size;
	cmd.total_len = (int) size;
	ifr.ifr_data = (void *) &cmd;
	ret = driver_ioctl(sock, SIOCDEVPRIVATE + 1, &ifr);
	if (ret < 0) {
		if (++failures > 4) {
			failures = 0;
			if (hanged)
				hanged(ctx);
		}
		return ret;
	}
	failures = 0;
	return 0;
}


/* "SET_AP_WPS_P2P_IE <1|2|4>", a NUL and the element bytes, for each buffer
 * that exists (beacon, probe response, association response); the first
 * failure ends the sequence. */
int printsrv_driver_set_ies(int sock, const char *ifname,
			    const u8 *const ies[3], const size_t lens[3],
			    printsrv_hanged_fn hanged, void *ctx)
{
	static const int kinds[3] = { 1, 2, 4 };
	int i, ret = 0;

	for (i = 0; i < 3 && ret == 0; i++) {
		size_t size;
		char *buf;
		int n;

		if (!ies[i])
			continue;
		size = lens[i] + 20;
		buf = os_zalloc(size);
		if (!buf)
			return -1;
		n = os_snprintf(buf, size, "%s %d", "SET_AP_WPS_P2P_IE",
				kinds[i]);
		os_memcpy(buf + n + 1, ies[i], lens[i]);
		ret = printsrv_driver_cmd_send(sock, ifname, buf, size, hanged,
					       ctx);
		os_free(buf);
	}
	return ret;
}


/* "<name> <a> <b> <c>" in a buffer of the short commands' size. */
static int send_three_numbers(int sock, const char *ifname, const char *name,
			      int a, int b, int c, printsrv_hanged_fn hanged,
			      void *ctx)
{
	char buf[PRINTSRV_SHORT_CMD_SIZE];

	os_memset(buf, 0, sizeof(buf));
	os_snprintf(buf, sizeof(buf), "%s %d %d %d", name, a, b, c);
	return printsrv_driver_cmd_send(sock, ifname, buf, sizeof(buf), hanged,
					ctx);
}


int printsrv_driver_set_noa(int sock, const char *ifname, int count,
			    int start, int duration, printsrv_hanged_fn hanged,
			    void *ctx)
{
	return send_three_numbers(sock, ifname, "P2P_SET_NOA", count, start,
				  duration, hanged, ctx);
}


int printsrv_driver_set_ps(int sock, const char *ifname, int legacy_ps,
			   int opp_ps, int ctwindow, printsrv_hanged_fn hanged,
			   void *ctx)
{
	return send_three_numbers(sock, ifname, "P2P_SET_PS", legacy_ps, opp_ps,
				  ctwindow, hanged, ctx);
}


#ifdef PRINTSRV_DRIVER_CMD

static void report_hanged(void *ctx)
{
	wpa_msg(ctx, MSG_INFO, "CTRL-EVENT-DRIVER-STATE HANGED");
}


/* A command for the dedicated Wi-Fi Direct device goes to its parent
 * interface, whose name its own carries after "p2p-dev-". */
static const char * command_ifname(struct i802_bss *bss)
{
	if (bss->drv->nlmode == NL80211_IFTYPE_P2P_DEVICE &&
	    os_strncmp(bss->ifname, "p2p-dev-", 8) == 0)
		return bss->ifname + 8;
	return bss->ifname;
}


int wpa_driver_nl80211_driver_cmd(void *priv, char *cmd, char *buf,
				  size_t buf_len)
{
	struct i802_bss *bss = priv;
	struct wpa_driver_nl80211_data *drv = bss->drv;
	int ret;

	if (!buf_len)
		return -1;
	if (buf != cmd)
		os_strlcpy(buf, cmd, buf_len);
	ret = printsrv_driver_cmd_send(drv->global->ioctl_sock,
				       command_ifname(bss), buf, buf_len,
				       report_hanged, drv->ctx);
	return ret < 0 ? ret : 0;
}


int wpa_driver_set_ap_wps_p2p_ie(void *priv, const struct wpabuf *beacon,
				 const struct wpabuf *proberesp,
				 const struct wpabuf *assocresp)
{
	struct i802_bss *bss = priv;
	struct wpa_driver_nl80211_data *drv = bss->drv;
	const u8 *ies[3];
	size_t lens[3];

	ies[0] = beacon ? wpabuf_head_u8(beacon) : NULL;
	lens[0] = beacon ? wpabuf_len(beacon) : 0;
	ies[1] = proberesp ? wpabuf_head_u8(proberesp) : NULL;
	lens[1] = proberesp ? wpabuf_len(proberesp) : 0;
	ies[2] = assocresp ? wpabuf_head_u8(assocresp) : NULL;
	lens[2] = assocresp ? wpabuf_len(assocresp) : 0;
	return printsrv_driver_set_ies(drv->global->ioctl_sock,
				       command_ifname(bss), ies, lens,
				       report_hanged, drv->ctx);
}


int wpa_driver_set_p2p_noa(void *priv, u8 count, int start, int duration)
{
	struct i802_bss *bss = priv;

	return printsrv_driver_set_noa(bss->drv->global->ioctl_sock,
				       command_ifname(bss), count, start,
				       duration, report_hanged, bss->drv->ctx);
}


int wpa_driver_set_p2p_ps(void *priv, int legacy_ps, int opp_ps, int ctwindow)
{
	struct i802_bss *bss = priv;

	return printsrv_driver_set_ps(bss->drv->global->ioctl_sock,
				      command_ifname(bss), legacy_ps, opp_ps,
				      ctwindow, report_hanged, bss->drv->ctx);
}

#endif /* PRINTSRV_DRIVER_CMD */
