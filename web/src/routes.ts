// Which page each path shows, and the navigation's order.
import type { FunctionComponent } from "preact";
import { matchPath } from "./router";
import { Overview } from "./pages/Overview";
import { Miners } from "./pages/Miners";
import { MinerPage } from "./pages/Miner";
import { Operations } from "./pages/Operations";
import { Subnetworks } from "./pages/Subnetworks";
import { Schedule } from "./pages/Schedule";
import { Sensors } from "./pages/Sensors";
import { Meters } from "./pages/Meters";
import { Drives } from "./pages/Drives";
import { Notifications } from "./pages/Notifications";
import { Settings } from "./pages/Settings";
import { Security } from "./pages/Security";
import { Maintenance } from "./pages/Maintenance";

export interface Route {
  pattern: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  page: FunctionComponent<any>;
  nav: string; // the navigation entry it belongs to
}

export const routes: Route[] = [
  { pattern: "/", page: Overview, nav: "/" },
  { pattern: "/miners", page: Miners, nav: "/miners" },
  { pattern: "/miners/:ip", page: MinerPage, nav: "/miners" },
  { pattern: "/operations", page: Operations, nav: "/operations" },
  { pattern: "/subnetworks", page: Subnetworks, nav: "/subnetworks" },
  { pattern: "/schedule", page: Schedule, nav: "/schedule" },
  { pattern: "/sensors", page: Sensors, nav: "/sensors" },
  { pattern: "/meters", page: Meters, nav: "/meters" },
  { pattern: "/drives", page: Drives, nav: "/drives" },
  { pattern: "/notifications", page: Notifications, nav: "/notifications" },
  { pattern: "/settings", page: Settings, nav: "/settings" },
  { pattern: "/security", page: Security, nav: "/security" },
  { pattern: "/maintenance", page: Maintenance, nav: "/maintenance" },
];

export const navItems = [
  { path: "/", label: "common.navOverview" },
  { path: "/miners", label: "common.navMiners" },
  { path: "/operations", label: "common.navOperations" },
  { path: "/subnetworks", label: "common.navSubnetworks" },
  { path: "/schedule", label: "common.navSchedule" },
  { path: "/sensors", label: "common.navSensors" },
  { path: "/meters", label: "common.navMeters" },
  { path: "/drives", label: "common.navDrives" },
  { path: "/notifications", label: "common.navNotifications" },
  { path: "/settings", label: "common.navSettings" },
  { path: "/security", label: "common.navSecurity" },
  { path: "/maintenance", label: "common.navMaintenance" },
];

export function findRoute(path: string): { route: Route | null; params: Record<string, string> } {
  const clean = path.length > 1 ? path.replace(/\/+$/, "") : path;
  for (const route of routes) {
    const params = matchPath(route.pattern, clean);
    if (params) return { route, params };
  }
  return { route: null, params: {} };
}
