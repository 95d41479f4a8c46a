import { Page } from "../components/ui";

export function MinerPage({ ip }: { ip: string }) {
  return <Page title={ip}>{null}</Page>;
}
