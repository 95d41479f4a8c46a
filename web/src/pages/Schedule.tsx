import { Page } from "../components/ui";
import { t } from "../i18n";

export function Schedule() {
  return <Page title={t("common.navSchedule")}>{null}</Page>;
}
