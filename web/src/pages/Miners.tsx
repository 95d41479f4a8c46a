import { Page } from "../components/ui";
import { t } from "../i18n";

export function Miners() {
  return <Page title={t("common.navMiners")}>{null}</Page>;
}
