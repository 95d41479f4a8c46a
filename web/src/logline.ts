// One log line as the agent writes it:
// "[2025-01-27 10:00:00] [INFO] [Process]: text".
export interface LogLine {
  id: number;
  raw: string;
  time: string;
  level: string;
  process: string;
  text: string;
}

const PATTERN = /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[([A-Z]+)\] \[([^\]]*)\]: ?([\s\S]*)$/;

export function parseLogLine(raw: string, id = 0): LogLine {
  const m = PATTERN.exec(raw);
  if (!m) return { id, raw, time: "", level: "", process: "", text: raw };
  return { id, raw, time: m[1], level: m[2], process: m[3], text: m[4] };
}
