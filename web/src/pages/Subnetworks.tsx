import { Page } from "../components/ui";
import { t } from "../i18n";

export function Subnetworks() {
  return <Page title={t("common.navSubnetworks")}>{null}</Page>;
}
