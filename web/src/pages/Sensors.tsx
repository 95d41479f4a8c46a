import { Page } from "../components/ui";
import { t } from "../i18n";

export function Sensors() {
  return <Page title={t("common.navSensors")}>{null}</Page>;
}
