// The subnetwork form's check of what the agent would store unchecked.
import { describe, expect, it } from "vitest";
import { addressCount, checkNetwork, formatIPv4, parseIPv4 } from "../src/setup/network";
import { t } from "../src/i18n";

describe("checkNetwork", () => {
  it.each([
    ["10.0.0.0/24", 256],
    [" 10.0.0.0/24 ", 256],
    ["127.0.72.0/24", 256],
    ["10.1.0.0/16", 65536],
    ["10.0.0.4/30", 4],
    ["10.0.0.9/32", 1],
    ["10.0.0.9", 1],
    ["255.255.255.255", 1],
  ])("accepts %s (%i addresses)", (text, count) => {
    expect(checkNetwork(text)).toMatchObject({ ok: true, count, text: text.trim() });
  });

  it.each([
    ["", t("setup.subnetIpRequired")],
    ["10.0.0.300/24", t("setup.subnetIpNotIpv4")],
    ["10.0.0/24", t("setup.subnetIpNotIpv4")],
    ["10.0.0.01/32", t("setup.subnetIpNotIpv4")],
    ["10.0.0.0/33", t("setup.subnetIpNotIpv4")],
    ["10.0.0.0/024", t("setup.subnetIpNotIpv4")],
    ["10.0.0.0/", t("setup.subnetIpNotIpv4")],
    ["fd00::/64", t("setup.subnetIpNotIpv4")],
    ["farm.local", t("setup.subnetIpNotIpv4")],
    ["10.0.0.0/8", t("setup.subnetIpTooLarge", { prefix: 8, count: (16777216).toLocaleString("ru-RU") })],
    ["10.0.0.0/15", t("setup.subnetIpTooLarge", { prefix: 15, count: (131072).toLocaleString("ru-RU") })],
    ["10.0.0.5/24", t("setup.subnetIpHostBits", { network: "10.0.0.0/24" })],
    ["10.1.200.1/16", t("setup.subnetIpHostBits", { network: "10.1.0.0/16" })],
  ])("refuses %j", (text, error) => {
    expect(checkNetwork(text)).toEqual({ ok: false, error });
    expect(error.startsWith("setup.")).toBe(false);
  });

  it("counts what the agent can expand and nothing else", () => {
    expect(addressCount("10.0.0.0/28")).toBe(16);
    expect(addressCount("10.0.0.0/8")).toBeNull();
    expect(formatIPv4(parseIPv4("192.168.10.255")!)).toBe("192.168.10.255");
  });
});
