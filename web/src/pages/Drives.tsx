import { Page } from "../components/ui";
import { t } from "../i18n";

export function Drives() {
  return <Page title={t("common.navDrives")}>{null}</Page>;
}
