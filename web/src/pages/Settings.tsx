import { Page } from "../components/ui";
import { t } from "../i18n";

export function Settings() {
  return <Page title={t("common.navSettings")}>{null}</Page>;
}
