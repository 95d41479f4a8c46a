import { Page } from "../components/ui";
import { t } from "../i18n";

export function Overview() {
  return <Page title={t("common.navOverview")}>{null}</Page>;
}
