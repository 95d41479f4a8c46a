import { Page } from "../components/ui";
import { t } from "../i18n";

export function Notifications() {
  return <Page title={t("common.navNotifications")}>{null}</Page>;
}
