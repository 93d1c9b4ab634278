// Pages of plain text: only the shared navigation.
import { mountNavigation } from "../ui/layout";

mountNavigation();
