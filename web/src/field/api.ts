// The agent's routes for sensors, meters, drives and PID controllers, typed
// as the pages use them.
import { api } from "../api";
import type { Range } from "./logic";

export type ClimateKind = "temperature" | "humidity";
export type ElectricKind = "voltage" | "current" | "power";
export type SensorKind = ClimateKind | ElectricKind;
export const sensorKinds: SensorKind[] = ["temperature", "humidity", "voltage", "current", "power"];

export const isClimate = (kind: SensorKind): kind is ClimateKind => kind === "temperature" || kind === "humidity";

export interface SensorConfig {
  id: number;
  enable: boolean;
  name: string;
  topic: string;
  coefficient?: number;
  timestamp?: string;
  group_id?: number;
  group_name?: string | null;
  unit?: "C" | "F";
}

export type GroupRow = Record<string, unknown> & { id: number; name: string };

export interface SensorReading {
  id: number;
  name: string;
  enable: boolean;
  value: number | null;
  timestamp?: number | null;
  unit?: string;
  group?: GroupRow | null;
}

export interface Bucket {
  id: number;
  timestamp: number;
  value: number;
}

export const bandKeys = (kind: ClimateKind) => {
  const w = kind === "temperature" ? "temp" : "humidity";
  return [`success_${w}_min`, `success_${w}_max`, `warning_${w}_min`, `warning_${w}_max`] as const;
};

const cfg = (kind: SensorKind) => `/api/configs/${kind}_sensors`;

export const sensorsApi = {
  configs: (kind: SensorKind, signal?: AbortSignal) => api.get<SensorConfig[]>(cfg(kind), undefined, signal),
  create: (kind: SensorKind, body: Record<string, unknown>) => api.post(cfg(kind), body),
  update: (kind: SensorKind, id: number, body: Record<string, unknown>) => api.put(`${cfg(kind)}/${id}`, body),
  remove: (kind: SensorKind, id: number) => api.del(`${cfg(kind)}/${id}`),
  groups: (kind: ClimateKind, signal?: AbortSignal) => api.get<GroupRow[]>(`${cfg(kind)}/groups`, undefined, signal),
  createGroup: (kind: ClimateKind, body: Record<string, unknown>) => api.post(`${cfg(kind)}/groups`, body),
  updateGroup: (kind: ClimateKind, id: number, body: Record<string, unknown>) =>
    api.put(`${cfg(kind)}/groups/${id}`, body),
  removeGroup: (kind: ClimateKind, id: number) => api.del(`${cfg(kind)}/groups/${id}`),
  module: (kind: ElectricKind, signal?: AbortSignal) =>
    api.get<{ enable: boolean }>(`${cfg(kind)}/module`, undefined, signal),
  setModule: (kind: ElectricKind, enable: boolean) => api.put(`${cfg(kind)}/module`, { enable }),
  readings: (kind: SensorKind, signal?: AbortSignal) =>
    api.get<{ data: SensorReading[]; total: number }>(`/api/sensors/${kind}`, undefined, signal),
  stats: (kind: SensorKind, id: number, range: Range, signal?: AbortSignal) =>
    api.get<{ data: Bucket[]; total: number }>(`/api/sensors/${kind}/${id}/stats`, { ...range }, signal),
};

export interface MeterConfig {
  id: number;
  number: number;
  enable: boolean;
  topic: string;
  transformation_ratio: number;
  max_kwh: number;
}

export interface MeterReading extends MeterConfig {
  original_value: number | null;
  transformed_value: number | null;
  timestamp: number | null;
  kwh: number | null;
}

export interface MeterPoint {
  id: number;
  timestamp: number;
  original_value: number;
  transformed_value: number;
  kwh: number;
}

export const metersApi = {
  module: (signal?: AbortSignal) => api.get<{ enable: boolean }>("/api/configs/elmeters", undefined, signal),
  setModule: (enable: boolean) => api.put("/api/configs/elmeters", { enable }),
  configs: (signal?: AbortSignal) => api.get<MeterConfig[]>("/api/configs/elmeters/topics", undefined, signal),
  create: (body: Record<string, unknown>) => api.post("/api/configs/elmeters/topics", body),
  update: (id: number, body: Record<string, unknown>) => api.put(`/api/configs/elmeters/topics/${id}`, body),
  remove: (id: number) => api.del(`/api/configs/elmeters/topics/${id}`),
  list: (signal?: AbortSignal) => api.get<{ data: MeterReading[]; total: number }>("/api/elmeters", undefined, signal),
  stats: (id: number, range: Range, signal?: AbortSignal) =>
    api.get<{ data: MeterPoint[]; total: number }>(`/api/elmeters/${id}/stats`, { ...range }, signal),
};

export const driveTopics = [
  "topic_frequency_set",
  "topic_frequency_get",
  "topic_start_set",
  "topic_reset_set",
  "topic_mode_get",
  "topic_current_get",
  "topic_power_get",
  "topic_error_get",
] as const;

export const pidTopics = [
  "topic_enabled_set",
  "topic_enabled_get",
  "topic_target_temperature_set",
  "topic_target_temperature_get",
  "topic_proportional_coefficient_set",
  "topic_proportional_coefficient_get",
  "topic_integral_coefficient_set",
  "topic_integral_coefficient_get",
  "topic_differential_coefficient_set",
  "topic_differential_coefficient_get",
] as const;

export type DriveConfig = {
  id: number;
  enable: boolean;
  name: string;
  min_frequency: number | null;
  max_frequency: number | null;
  pid_controller_id: number | null;
  pid_controller_name?: string | null;
  timestamp?: string;
} & Partial<Record<(typeof driveTopics)[number], string | null>>;

export type PidConfig = {
  id: number;
  enable: boolean;
  name: string;
  timestamp?: string;
} & Partial<Record<(typeof pidTopics)[number], string | null>>;

export interface DriveLive {
  id: number;
  name: string;
  min_frequency: number | null;
  max_frequency: number | null;
  mode: number | null;
  current: number | null;
  power: number | null;
  frequency: number | null;
  pid_enabled: number | null;
  target_temperature: number | null;
}

export interface DriveDetail extends Omit<DriveLive, "target_temperature"> {
  enable: boolean;
  error: number | null;
  pid_target_temperature: number | null;
  pid_proportional_coefficient: number | null;
  pid_integral_coefficient: number | null;
  pid_differential_coefficient: number | null;
}

// The commands of one drive: GET routes without a body, POST ones with one
// number under the field of the same name.
export type SimpleCommand = "enabled" | "disabled" | "reset_error" | "pid/enabled" | "pid/disabled";
export type NumberCommand =
  | "frequency"
  | "target_temperature"
  | "proportional_coefficient"
  | "integral_coefficient"
  | "differential_coefficient";

export const drivesApi = {
  configs: (signal?: AbortSignal) => api.get<DriveConfig[]>("/api/configs/frequency_changers", undefined, signal),
  create: (body: Record<string, unknown>) => api.post("/api/configs/frequency_changers", body),
  update: (id: number, body: Record<string, unknown>) => api.put(`/api/configs/frequency_changers/${id}`, body),
  remove: (id: number) => api.del(`/api/configs/frequency_changers/${id}`),
  pids: (signal?: AbortSignal) => api.get<PidConfig[]>("/api/configs/pid_controllers", undefined, signal),
  createPid: (body: Record<string, unknown>) => api.post("/api/configs/pid_controllers", body),
  updatePid: (id: number, body: Record<string, unknown>) => api.put(`/api/configs/pid_controllers/${id}`, body),
  removePid: (id: number) => api.del(`/api/configs/pid_controllers/${id}`),
  live: (signal?: AbortSignal) =>
    api.get<{ data: DriveLive[]; total: number }>("/api/frequency_changers", undefined, signal),
  detail: (id: number, signal?: AbortSignal) =>
    api.get<{ data: DriveDetail }>(`/api/frequency_changers/${id}`, undefined, signal),
  simple: (id: number, command: SimpleCommand) => api.get<{ message?: string }>(`/api/frequency_changers/${id}/${command}`),
  number: (id: number, command: NumberCommand, value: number) =>
    api.post<{ message?: string }>(
      `/api/frequency_changers/${id}/${command === "frequency" ? "frequency" : `pid/${command}`}`,
      { [command]: value },
    ),
};
