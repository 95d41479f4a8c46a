import { Page } from "../components/ui";
import { t } from "../i18n";

export function Maintenance() {
  return <Page title={t("common.navMaintenance")}>{null}</Page>;
}
